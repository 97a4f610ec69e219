// User administration through the assembled server: the rules of creating and editing users, the
// permission codes of the routes, the last super administrator (also under concurrent requests), and the
// delete cascade with blobs shared between users.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "model/records.hpp"
#include "repository/orm.hpp"
#include "service/blob_store.hpp"
#include "service/services.hpp"
#include "service/system_log.hpp"
#include "support/api_client.hpp"
#include "support/run_together.hpp"
#include "utils/time.hpp"
#include "support/services_access.hpp"

using namespace corvessa;
using namespace corvessa::config;
using namespace corvessa::repository;
using namespace corvessa::service;
using namespace corvessa::app;
using namespace std::chrono_literals;
namespace json = boost::json;
using testutil::ApiAnswer;
using testutil::Headers;

namespace {

// The three refusals have different texts, so a test that compares messages also proves which rule
// answered: losing the role, being disabled or being deleted.
constexpr const char* kKeepOneRole = "系统至少需要保留一个超级管理员";
constexpr const char* kKeepOneEnabled = "不能禁用最后一个超级管理员";
constexpr const char* kKeepOneDelete = "不能删除最后一个超级管理员";

// The rest is appended as it stands, so it must bring its own leading slash: UsersPath(7, "/role")
// gives /api/v1/admin/users/7/role.
std::string UsersPath(std::uint64_t id, std::string_view rest = {}) {
  return "/api/v1/admin/users/" + std::to_string(id) + std::string(rest);
}

// Every test gets a fresh fixture from gtest and with it a server of its own, so users, settings
// and log entries left by one test can't reach the counts of another.
class UserAdmin : public ::testing::Test {
 protected:
  // An empty body selects the call without JSON. A test that wants an object with no fields must
  // therefore pass "{}", which is a different request.
  ApiAnswer As(const Headers& who, std::string_view method, const std::string& target, std::string_view body = {}) {
    return body.empty() ? testutil::CallApi(s, method, target, who) : testutil::CallJSON(s, method, target, who, body);
  }
  ApiAnswer Admin(std::string_view method, const std::string& target, std::string_view body = {}) {
    return As(admin, method, target, body);
  }

  // Runs while the fixture is being built, to fill the role constants below. It uses EXPECT
  // because gtest's ASSERT needs a function returning void; a missing role is reported and read as
  // 0.
  std::uint64_t RoleID(const std::string& code) {
    auto r = orm::First<Role>(*s.app().db, "code = ?", {code});
    EXPECT_TRUE(r.has_value()) << code;
    return r ? r->ID : 0;
  }

  // Reads the row from the table and not through the API, so a test can check what was really
  // written. Callers that dereference the result at once rely on the user existing.
  std::optional<User> Stored(std::uint64_t id) {
    auto u = orm::First<User>(*s.app().db, "id = ?", {id});
    return u ? std::optional<User>(*u) : std::nullopt;
  }

  // A failed query is reported and gives -1, which no row count can equal, so a comparison made by
  // the caller fails too and doesn't mistake the failure for an empty table.
  std::int64_t Count(const std::string& sql, std::vector<Value> args = {}) {
    auto n = orm::ScalarInt(*s.app().db, sql, args);
    EXPECT_TRUE(n.has_value()) << sql;
    return n.value_or(-1);
  }

  // Counts holders by role alone and ignores their status, which matches the server's rule that a
  // disabled super administrator still counts.
  std::int64_t SuperAdmins() { return Count("SELECT count(*) FROM users WHERE role_id = ?", {superAdminRole}); }

  // A user written straight into the table (no password hash to compute), with a token of its own.
  std::pair<std::uint64_t, Headers> Insert(const std::string& name, std::uint64_t roleID) {
    User u;
    u.Username = name;
    u.Email = name + "@example.com";
    u.PasswordHash = "x";
    u.RoleID = roleID;
    u.Status = 1;
    // The insert has to come before the return, since the id used for the result and the token is
    // read from the record afterwards.
    EXPECT_TRUE(orm::Insert(*s.app().db, u));
    // The token is made directly for the id, as there is no password with which this user could
    // log in.
    return {u.ID, testutil::TokenFor(s, u.ID, name, "")};
  }

  // Only entries whose acting user is id 1, the seeded administrator, are returned; what other
  // callers do is left out. They come oldest first, so index 0 is the first action and back() the
  // latest. A failed query gives an empty list, so check the size before indexing.
  std::vector<OperationLog> Logs(const std::string& action) {
    auto logs = orm::Find<OperationLog>(
        *s.app().db, {"resource_type = 'user' AND action = ? AND user_id = 1", {action}, "id ASC"});
    EXPECT_TRUE(logs.has_value());
    return logs.value_or(std::vector<OperationLog>{});
  }

  // Must stay the first member: C++ initialises members in declaration order, and the token and
  // the role ids below are all obtained from this running server.
  testutil::TestServer s;
  Headers admin = testutil::AdminBearer(s);
  // Has to agree with the user_id = 1 written into the query of Logs.
  const std::uint64_t adminID = 1;
  const std::uint64_t superAdminRole = RoleID("super_admin");
  const std::uint64_t adminRole = RoleID("admin");
  const std::uint64_t userRole = RoleID("user");
};

// Adds what the cascade tests need on top of the user helpers: real uploads, a look into the blob
// store and a count of the rows a user owns.
class UserDeletion : public UserAdmin {
 protected:
  // Uploads through the real route; gives the new file's id and stored path.
  std::pair<std::uint64_t, std::string> Upload(const Headers& owner, std::uint64_t projectID, const std::string& name,
                                               const std::string& content) {
    auto a = testutil::UploadFile(s, owner, projectID, name, content);
    EXPECT_EQ(a.status, 200) << a.raw;
    if (a.status != 200) return {0, ""};
    // The answer supplies only the id here; the stored path comes from the repository record,
    // since that path is what the blob store is asked about later.
    auto f = testutil::Stores(*s.app().services).fileRepo->FindByID(a.Data().at("id").to_number<std::uint64_t>());
    EXPECT_TRUE(f.has_value());
    return f ? std::pair{f->ID, f->StoredPath} : std::pair<std::uint64_t, std::string>{0, ""};
  }

  bool BlobExists(const std::string& storedPath) { return testutil::Stores(*s.app().services).blobs->Exists(storedPath); }

  // Rows that name the user in each table the cascade clears, and in the user table itself.
  std::int64_t OwnedRows(std::uint64_t userID) {
    // The sum is zero only when every table is clear of the user. Someone with two files and one
    // project and nothing else gives 2 + 1 + 1 = 4, the last being the user row itself, which is
    // matched by id and not by user_id.
    std::int64_t n = 0;
    for (const char* table : {"files", "temp_links", "projects", "api_keys", "webhooks", "traffic_logs"})
      n += Count(std::string("SELECT count(*) FROM ") + table + " WHERE user_id = ?", {userID});
    return n + Count("SELECT count(*) FROM users WHERE id = ?", {userID});
  }
};

}  // namespace

// ---- creating ----

TEST_F(UserAdmin, CreateUserRules) {
  testutil::RegisterUser(s, "taken");
  const std::string user = std::to_string(userRole);
  struct Case {
    const char* name;
    std::string body;
    const char* message;  // empty: accepted
  };
  // Each refused body breaks one rule and is otherwise acceptable, so the message can be traced to
  // that rule. Accepted bodies use addresses of their own, because a repeated one would be refused
  // as a duplicate.
  const std::vector<Case> cases{
      // Characters count, not bytes: two CJK characters are six bytes and still too short.
      {"two CJK characters", R"({"username":"张三","email":"a1@x.cn","password":"Passw0rd1","role_id":)" + user + "}",
       "用户名至少3个字符"},
      {"three CJK characters", R"({"username":"张三丰","email":"a2@x.cn","password":"Passw0rd1","role_id":)" + user + "}",
       ""},
      {"short after trimming", R"({"username":"  ab  ","email":"a3@x.cn","password":"Passw0rd1","role_id":)" + user + "}",
       "用户名至少3个字符"},
      // No character rule and no upper bound, unlike self-registration.
      {"any characters", R"({"username":"a b!c","email":"a4@x.cn","password":"Passw0rd1","role_id":)" + user + "}", ""},
      {"long name", R"({"username":")" + std::string(80, 'n') + R"(","email":"a5@x.cn","password":"Passw0rd1","role_id":)" +
                        user + "}",
       ""},
      {"bad e-mail", R"({"username":"eve","email":"eve.x.cn","password":"Passw0rd1","role_id":)" + user + "}",
       "邮箱格式不正确"},
      {"weak password", R"({"username":"eve","email":"eve@x.cn","password":"password","role_id":)" + user + "}",
       "密码至少8位且需包含字母和数字"},
      {"taken name", R"({"username":" taken ","email":"t1@x.cn","password":"Passw0rd1","role_id":)" + user + "}",
       "用户名或邮箱已存在"},
      {"taken address in capitals", R"({"username":"eve","email":"TAKEN@example.com","password":"Passw0rd1","role_id":)" +
                                        user + "}",
       "用户名或邮箱已存在"},
      {"no role", R"({"username":"eve","email":"eve@x.cn","password":"Passw0rd1"})", "角色不存在"},
      {"unknown role", R"({"username":"eve","email":"eve@x.cn","password":"Passw0rd1","role_id":999})", "角色不存在"},
      {"missing password", R"({"username":"eve","email":"eve@x.cn","role_id":)" + user + "}",
       "参数错误: 字段 password 为必填项"},
      {"negative role id", R"({"username":"eve","email":"eve@x.cn","password":"Passw0rd1","role_id":-1})", "参数错误"},
  };
  for (const Case& tc : cases) {
    auto a = Admin("POST", "/api/v1/admin/users", tc.body);
    // An empty message marks a body that must be accepted; the checks for a refusal are then
    // skipped.
    if (*tc.message == '\0') {
      EXPECT_EQ(a.status, 200) << tc.name << ": " << a.raw;
      continue;
    }
    EXPECT_EQ(a.status, 400) << tc.name;
    EXPECT_EQ(a.Code(), 1) << tc.name;
    // Compares only the beginning, because a parameter error may carry further detail after the
    // fixed text, as the negative role id case allows for.
    EXPECT_TRUE(a.Message().starts_with(tc.message)) << tc.name << ": " << a.Message();
  }
  // The name eve appears only in refused bodies, so a single row would mean that a refusal came
  // after the insert. Such a row would also turn the later eve cases into duplicates.
  EXPECT_EQ(Count("SELECT count(*) FROM users WHERE username = 'eve'"), 0);
  // Self-registration counts bytes and so takes the two-character name the administrator may not.
  EXPECT_EQ(testutil::CallJSON(s, "POST", "/api/v1/auth/register", {},
                               R"({"username":"李四","email":"li@x.cn","password":"Passw0rd1"})")
                .status,
            200);
}

TEST_F(UserAdmin, CreatedUserQuotaAnswerAndLogs) {
  // The setting is changed in the table while the server runs, so the creation below succeeds only
  // if the default is looked up at that time and not fixed at start.
  ASSERT_TRUE(orm::Exec(*s.app().db, "UPDATE system_settings SET value = '123456789' WHERE `key` = 'default_storage_limit'"));
  const std::string body = R"({"username":"  Frank  ","email":" Frank@Example.COM ","password":"Passw0rd1","role_id":)" +
                           std::to_string(adminRole) + R"(,"storage_limit":0})";
  // A storage_limit of 0 means "not given": the answer must show 123456789 from the setting. The
  // padded name and address must come back trimmed, the address also in lower case, while the name
  // keeps its capital.
  auto a = Admin("POST", "/api/v1/admin/users", body);
  ASSERT_EQ(a.status, 200) << a.raw;
  const auto& data = a.Data().as_object();
  EXPECT_EQ(data.at("username"), "Frank");
  EXPECT_EQ(data.at("email"), "frank@example.com");
  EXPECT_EQ(data.at("status"), 1);
  EXPECT_EQ(data.at("storage_limit"), 123456789);
  EXPECT_EQ(data.at("role_id").to_number<std::uint64_t>(), adminRole);
  // The answer to a creation carries role_id but not the role object, and the password hash must
  // never leave the server.
  EXPECT_FALSE(data.contains("role"));
  EXPECT_FALSE(data.contains("password_hash"));
  // The new account works with the password as given.
  EXPECT_EQ(testutil::Login(s, "Frank", "Passw0rd1").status, 200);

  // A positive quota is kept as sent, however large; a setting that reads as nothing falls back to 10 GiB.
  auto big = Admin("POST", "/api/v1/admin/users",
                   R"({"username":"gina","email":"gina@x.cn","password":"Passw0rd1","role_id":3,"storage_limit":9000000000000})");
  // The number needs more than 32 bits, so this also catches a quota that is narrowed anywhere
  // between the JSON and the column.
  EXPECT_EQ(big.Data().at("storage_limit"), 9000000000000);
  ASSERT_TRUE(orm::Exec(*s.app().db, "UPDATE system_settings SET value = 'none' WHERE `key` = 'default_storage_limit'"));
  auto fallback = Admin("POST", "/api/v1/admin/users",
                        R"({"username":"hank","email":"hank@x.cn","password":"Passw0rd1","role_id":3,"storage_limit":-5})");
  // A negative quota asks for the default just as 0 does. The setting "none" is no number, so the
  // built-in value applies: 10 × 1024 × 1024 × 1024 = 10737418240.
  EXPECT_EQ(fallback.Data().at("storage_limit"), 10737418240);

  // The name is trimmed before the uniqueness check, so " Frank " collides with the stored "Frank"
  // although the address is new.
  auto refused = Admin("POST", "/api/v1/admin/users", R"({"username":" Frank ","email":"f2@x.cn","password":"Passw0rd1","role_id":3})");
  EXPECT_EQ(refused.Message(), "用户名或邮箱已存在");

  // Successes name the new id and the stored name; the failure names id 0 and the name as sent.
  const auto logs = Logs("create");
  // Four creations were tried: Frank, gina, hank and the refused one. A refusal for a duplicate is
  // logged as well, so index 3 is the failure.
  ASSERT_EQ(logs.size(), 4u);
  EXPECT_EQ(logs[0].ResourceID, data.at("id").to_number<std::uint64_t>());
  EXPECT_EQ(logs[0].ResourceName, "Frank");
  EXPECT_EQ(logs[0].Status, 1);
  EXPECT_EQ(logs[3].ResourceID, 0u);
  EXPECT_EQ(logs[3].ResourceName, " Frank ");
  EXPECT_EQ(logs[3].Status, 0);
  EXPECT_EQ(logs[3].ErrorMessage, "用户名或邮箱已存在");

  // Waits until the system log has caught up. Counting without the wait could miss an entry that
  // is still to be written.
  ASSERT_TRUE(s.SystemLogIdle(5s));
  EXPECT_EQ(Count("SELECT count(*) FROM system_logs WHERE module = 'user' AND level = 'info' AND message = ?",
                  {"管理员创建用户: Frank"}),
            1);
}

// ---- editing, status, password, reading ----

TEST_F(UserAdmin, UpdateUserRules) {
  const auto ivyID = testutil::RegisterUser(s, "ivy");
  testutil::RegisterUser(s, "jack");
  const std::string path = UsersPath(ivyID);
  // A copy taken before any edit; its UpdatedAt and StorageLimit are the reference for the checks
  // that nothing was written.
  const User before = *Stored(ivyID);

  // Nothing to change: nothing is written, yet the answer and the log entry are those of a success.
  for (const char* body : {"{}", R"({"email":"  ","role_id":0,"storage_limit":-1})"}) {
    // In the second body each value reads as "leave alone": the blank address is empty after
    // trimming, and neither role 0 nor a negative quota asks for a change.
    auto same = Admin("PUT", path, body);
    ASSERT_EQ(same.status, 200) << same.raw;
    EXPECT_EQ(same.Data().at("email"), "ivy@example.com");
    // An unchanged timestamp shows that no update ran, which comparing the fields alone could not
    // tell from rewriting the same values.
    EXPECT_EQ(Stored(ivyID)->UpdatedAt, before.UpdatedAt) << body;
  }
  EXPECT_EQ(Logs("update").size(), 2u);

  struct Case {
    const char* body;
    const char* message;
  };
  // The fourth body joins a valid address and quota to an unknown role. It must be refused as a
  // whole, so the role has to be checked before any of the fields is stored.
  const std::vector<Case> refused{
      {R"({"email":"ivy-at-example"})", "邮箱格式不正确"},
      {R"({"email":"JACK@example.com"})", "用户名或邮箱已存在"},
      {R"({"role_id":999})", "角色不存在"},
      {R"({"email":"new@x.cn","role_id":999,"storage_limit":5})", "角色不存在"},
      {R"({"storage_limit":"5"})", "参数错误"},
  };
  for (const Case& tc : refused) {
    auto a = Admin("PUT", path, tc.body);
    EXPECT_EQ(a.status, 400) << tc.body;
    EXPECT_TRUE(a.Message().starts_with(tc.message)) << tc.body << ": " << a.Message();
  }
  // Refusals change nothing and log nothing.
  EXPECT_EQ(Stored(ivyID)->Email, "ivy@example.com");
  // Would read 5 if the mixed body above had been applied in part.
  EXPECT_EQ(Stored(ivyID)->StorageLimit, before.StorageLimit);
  EXPECT_EQ(Logs("update").size(), 2u);

  // The user's own address in other letter case is no conflict.
  auto changed = Admin("PUT", path, R"({"email":" IVY@Example.com ","role_id":2,"storage_limit":4096})");
  ASSERT_EQ(changed.status, 200) << changed.raw;
  EXPECT_EQ(changed.Data().at("email"), "ivy@example.com");
  EXPECT_EQ(changed.Data().at("storage_limit"), 4096);
  EXPECT_EQ(changed.Data().at("role").at("code"), "admin");
  // The answer to an edit carries the role with its permissions, which the answer to a creation
  // and the user list leave out.
  EXPECT_FALSE(changed.Data().at("role").at("permissions").as_array().empty());
  const auto logs = Logs("update");
  // Two entries from the edits without effect and one from this change; the five refusals added
  // none.
  ASSERT_EQ(logs.size(), 3u);
  EXPECT_EQ(logs.back().ResourceID, ivyID);
  EXPECT_EQ(logs.back().ResourceName, "ivy");

  EXPECT_EQ(Admin("PUT", UsersPath(9999), R"({"storage_limit":1})").Message(), "资源不存在");
}

TEST_F(UserAdmin, RoleChangeThroughEditNeedsTheAssignPermission) {
  // The seeded role "admin" may edit users but not assign roles.
  const auto kimID = testutil::RegisterUser(s, "kim");
  const auto leoID = testutil::RegisterUser(s, "leo");
  // The role is set through the repository, before the token is made, so kim acts as an
  // administrator from the first request and no entry for a role change appears in the operation
  // log.
  ASSERT_TRUE(testutil::Stores(*s.app().services).userRepo->UpdateFields(kimID, {{"role_id", adminRole}}));
  const Headers kim = testutil::BearerOf(s, "kim");

  // Without a role_id the edit needs only the edit permission, so address and quota go through.
  auto quota = As(kim, "PUT", UsersPath(leoID), R"({"email":"leo2@x.cn","storage_limit":777})");
  ASSERT_EQ(quota.status, 200) << quota.raw;
  EXPECT_EQ(Stored(leoID)->StorageLimit, 777);

  // Tries both ways to a role change. The edit body also asks for a quota of 1, so that a quota
  // still at 777 afterwards proves the refused edit was not applied in part.
  for (const auto& [body, target] : std::vector<std::pair<std::string, std::string>>{
           {R"({"role_id":)" + std::to_string(adminRole) + R"(,"storage_limit":1})", UsersPath(leoID)},
           {R"({"role_id":)" + std::to_string(adminRole) + "}", UsersPath(leoID, "/role")},
       }) {
    auto a = As(kim, "PUT", target, body);
    EXPECT_EQ(a.status, 403) << target;
    EXPECT_EQ(a.Code(), 403);
    EXPECT_EQ(a.Message(), "没有操作权限: user:assign_role");
  }
  EXPECT_EQ(Stored(leoID)->RoleID, userRole);
  EXPECT_EQ(Stored(leoID)->StorageLimit, 777);
  // Deleting is not among the seeded administrator's permissions either.
  EXPECT_EQ(As(kim, "DELETE", UsersPath(leoID)).Message(), "没有操作权限: user:delete");
}

TEST_F(UserAdmin, PermissionCodesOfTheRoutes) {
  // mona has the plain user role, and the routes with an id point at her own account, which
  // exists. So only the missing permission can be the reason for a refusal, and owning the account
  // must not help.
  const auto monaID = testutil::RegisterUser(s, "mona");
  const Headers mona = testutil::BearerOf(s, "mona");
  const std::string id = UsersPath(monaID);
  struct Case {
    const char* method;
    std::string target;
    const char* body;
    const char* code;
  };
  // The body for creating a user is incomplete on purpose. The answer must still be 403 and not
  // 400, which shows that the permission is checked before the body.
  const std::vector<Case> cases{
      {"GET", "/api/v1/admin/users", "", "user:list"},
      {"GET", id, "", "user:detail"},
      {"POST", "/api/v1/admin/users", R"({"username":"x"})", "user:create"},
      {"PUT", id, "{}", "user:edit"},
      {"DELETE", id, "", "user:delete"},
      {"PUT", id + "/status", R"({"status":0})", "user:disable"},
      {"PUT", id + "/role", R"({"role_id":1})", "user:assign_role"},
      {"POST", id + "/reset-password", R"({"password":"Passw0rd9"})", "user:reset_password"},
  };
  for (const Case& tc : cases) {
    auto a = As(mona, tc.method, tc.target, tc.body);
    EXPECT_EQ(a.status, 403) << tc.method << " " << tc.target;
    EXPECT_EQ(a.Message(), std::string("没有操作权限: ") + tc.code);
  }
  // Looks at the row as well as the answers: the refused requests included one for role 1 and one
  // for status 0.
  EXPECT_EQ(Stored(monaID)->RoleID, userRole);
  EXPECT_EQ(Stored(monaID)->Status, 1);
  // With no token at all the answer is 401, kept apart from the 403 for a known user who lacks the
  // permission.
  EXPECT_EQ(testutil::CallApi(s, "GET", "/api/v1/admin/users").status, 401);
}

TEST_F(UserAdmin, MissingUsersAcrossTheRoutes) {
  struct Case {
    const char* method;
    std::string target;
    const char* body;
    int status;
    const char* message;
  };
  const std::string missing = UsersPath(4242);
  // Reading a missing user answers 404, while the changing routes answer 400 with another text.
  // The number 18446744073709551616 is 2^64, one more than 64 bits can hold, and must be refused
  // as an id; wrapped around, it would become 0.
  const std::vector<Case> cases{
      {"GET", missing, "", 404, "用户不存在"},
      {"PUT", missing, R"({"email":"z@x.cn"})", 400, "资源不存在"},
      {"DELETE", missing, "", 400, "资源不存在"},
      {"PUT", missing + "/status", R"({"status":1})", 400, "资源不存在"},
      {"PUT", missing + "/role", R"({"role_id":3})", 400, "资源不存在"},
      // Resetting nobody's password is reported, not passed off as done.
      {"POST", missing + "/reset-password", R"({"password":"Passw0rd9"})", 400, "资源不存在"},
      // The role is read before the user.
      {"PUT", missing + "/role", R"({"role_id":999})", 400, "角色不存在"},
      {"GET", "/api/v1/admin/users/0", "", 400, "无效的资源ID"},
      {"DELETE", "/api/v1/admin/users/abc", "", 400, "无效的资源ID"},
      {"POST", "/api/v1/admin/users/18446744073709551616/reset-password", R"({"password":"Passw0rd9"})", 400,
       "无效的资源ID"},
  };
  for (const Case& tc : cases) {
    auto a = Admin(tc.method, tc.target, tc.body);
    EXPECT_EQ(a.status, tc.status) << tc.method << " " << tc.target;
    // The code in the body follows the status only for 404; the other refusals here carry the
    // general code 1.
    EXPECT_EQ(a.Code(), tc.status == 404 ? 404 : 1) << tc.method << " " << tc.target;
    EXPECT_EQ(a.Message(), tc.message) << tc.method << " " << tc.target;
  }
  // None of these requests may leave an operation log entry. Logins are left out of the count
  // because they are recorded under the same resource type.
  EXPECT_EQ(Count("SELECT count(*) FROM operation_logs WHERE resource_type = 'user' AND action != 'login'"), 0);
}

TEST_F(UserAdmin, StatusOnlyZeroOrOne) {
  const auto nedID = testutil::RegisterUser(s, "ned");
  // Taken while ned is still enabled; the same token is tried again after he is disabled and after
  // he is enabled.
  const Headers ned = testutil::BearerOf(s, "ned");
  const std::string path = UsersPath(nedID, "/status");

  // Both values are well-formed numbers and are turned down by the rule on status. The 300 further
  // down fails earlier, while the body is read, and so gets the parameter error.
  for (const char* body : {R"({"status":2})", R"({"status":-1})"}) {
    auto a = Admin("PUT", path, body);
    EXPECT_EQ(a.status, 400) << body;
    EXPECT_EQ(a.Message(), "status仅支持0或1") << body;
  }
  EXPECT_TRUE(Admin("PUT", path, R"({"status":300})").Message().starts_with("参数错误")) << "beyond 8 bits";
  EXPECT_EQ(Stored(nedID)->Status, 1);

  // An object without the field disables: absent means 0.
  auto off = Admin("PUT", path, "{}");
  ASSERT_EQ(off.status, 200) << off.raw;
  EXPECT_EQ(off.Message(), "状态已更新");
  EXPECT_EQ(Stored(nedID)->Status, 0);
  // Disabling takes effect at once on a token issued before, so the status is consulted when the
  // token is used and not only at login.
  EXPECT_EQ(testutil::CallApi(s, "GET", "/api/v1/user/profile", ned).status, 401);
  EXPECT_EQ(testutil::Login(s, "ned", testutil::kUserPassword).Message(), "账户已被禁用");
  // Setting the value the user already has is no error.
  EXPECT_EQ(Admin("PUT", path, R"({"status":0})").status, 200);

  ASSERT_EQ(Admin("PUT", path, R"({"status":1})").status, 200);
  // The old token works again without a new login: disabling blocks it but doesn't use it up.
  EXPECT_EQ(testutil::CallApi(s, "GET", "/api/v1/user/profile", ned).status, 200);
  const auto logs = Logs("update");
  // Disabling, disabling again and enabling make three entries; the three refused values make
  // none. The repeated request counts although it changed nothing.
  ASSERT_EQ(logs.size(), 3u);
  for (const OperationLog& log : logs) {
    EXPECT_EQ(log.ResourceID, nedID);
    EXPECT_EQ(log.ResourceName, "status");
  }
}

TEST_F(UserAdmin, ResetPassword) {
  const auto olgaID = testutil::RegisterUser(s, "olga");
  const std::string path = UsersPath(olgaID, "/reset-password");
  // "letmein" has seven letters and no digit, so it fails on length and on content.
  EXPECT_EQ(Admin("POST", path, R"({"password":"letmein"})").Message(), "密码至少8位且需包含字母和数字");
  EXPECT_EQ(Admin("POST", path, R"({"password":""})").Message(), "参数错误: 字段 password 为必填项");
  // The old password must still work after the two refusals, so neither of them may have touched
  // the stored hash.
  EXPECT_EQ(testutil::Login(s, "olga", testutil::kUserPassword).status, 200);

  auto reset = Admin("POST", path, R"({"password":"Fresh2024"})");
  ASSERT_EQ(reset.status, 200) << reset.raw;
  EXPECT_EQ(reset.Message(), "密码已重置");
  // The old password has to stop working; a reset that merely added a second valid one would fail
  // here.
  EXPECT_EQ(testutil::Login(s, "olga", testutil::kUserPassword).Message(), "用户名或密码错误");
  EXPECT_EQ(testutil::Login(s, "olga", "Fresh2024").status, 200);
  const auto logs = Logs("update");
  ASSERT_EQ(logs.size(), 1u);
  // The entry names the field that was changed and not the user, who is found through the resource
  // id.
  EXPECT_EQ(logs[0].ResourceName, "password");
  EXPECT_EQ(logs[0].ResourceID, olgaID);
}

TEST_F(UserAdmin, ListAndRead) {
  const auto pamID = testutil::RegisterUser(s, "pam");
  testutil::RegisterUser(s, "quinn");
  testutil::RegisterUser(s, "pamela");
  ASSERT_EQ(Admin("PUT", UsersPath(pamID, "/status"), R"({"status":0})").status, 200);

  // Keeps the order of the answer, so the comparisons below check the sorting as well as the
  // selection.
  auto names = [](const ApiAnswer& a) {
    std::vector<std::string> out;
    for (const auto& u : a.Data().at("list").as_array()) out.emplace_back(u.at("username").as_string());
    return out;
  };
  auto all = Admin("GET", "/api/v1/admin/users?page_size=2");
  ASSERT_EQ(all.status, 200) << all.raw;
  // The total counts all matches and not the page: three registered users and the seeded
  // administrator make 4, though only two are listed.
  EXPECT_EQ(all.Data().at("total"), 4);
  EXPECT_EQ(names(all), (std::vector<std::string>{"pamela", "quinn"}));
  // Each listed user carries its role, without the role's permissions.
  EXPECT_EQ(all.Data().at("list").at(0).at("role").at("code"), "user");
  EXPECT_FALSE(all.Data().at("list").at(0).at("role").as_object().contains("permissions"));
  // Newest first, the order is pamela, quinn, pam, admin; with two to a page, the second page
  // holds the last two.
  EXPECT_EQ(names(Admin("GET", "/api/v1/admin/users?page=2&page_size=2")), (std::vector<std::string>{"pam", "admin"}));
  EXPECT_EQ(names(Admin("GET", "/api/v1/admin/users?keyword=pam")), (std::vector<std::string>{"pamela", "pam"}));
  // The filters narrow each other: "pam" matches pam and pamela, and of these only pam is
  // disabled.
  EXPECT_EQ(names(Admin("GET", "/api/v1/admin/users?keyword=pam&status=0")), (std::vector<std::string>{"pam"}));
  EXPECT_EQ(names(Admin("GET", "/api/v1/admin/users?role_id=" + std::to_string(superAdminRole))),
            (std::vector<std::string>{"admin"}));
  // A role id that can't be read matches nobody. Ignoring it would list all users as if no filter
  // had been given.
  EXPECT_EQ(Admin("GET", "/api/v1/admin/users?role_id=abc").Data().at("total"), 0);

  auto one = Admin("GET", UsersPath(pamID));
  ASSERT_EQ(one.status, 200) << one.raw;
  EXPECT_EQ(one.Data().at("username"), "pam");
  EXPECT_EQ(one.Data().at("status"), 0);
  // Tied to the seeded permissions of the role "user"; a change to that seed has to be followed
  // here.
  EXPECT_EQ(one.Data().at("role").at("permissions").as_array().size(), 8u);
}

// ---- the last super administrator ----

TEST_F(UserAdmin, TheOnlySuperAdministratorStays) {
  const std::string demote = R"({"role_id":)" + std::to_string(adminRole) + "}";
  struct Case {
    const char* method;
    std::string target;
    std::string body;
    const char* message;
  };
  // Covers each route by which the role could lose its last holder. The third body also brings a
  // new address, so the unchanged address checked below shows that the refused edit stored
  // nothing.
  const std::vector<Case> cases{
      {"PUT", UsersPath(adminID, "/role"), demote, kKeepOneRole},
      {"PUT", UsersPath(adminID), demote, kKeepOneRole},
      {"PUT", UsersPath(adminID), R"({"email":"root@x.cn","role_id":)" + std::to_string(userRole) + "}", kKeepOneRole},
      {"PUT", UsersPath(adminID, "/status"), R"({"status":0})", kKeepOneEnabled},
      {"DELETE", UsersPath(adminID), "", kKeepOneDelete},
  };
  for (const Case& tc : cases) {
    auto a = Admin(tc.method, tc.target, tc.body);
    EXPECT_EQ(a.status, 400) << tc.method << " " << tc.target << " " << tc.body;
    EXPECT_EQ(a.Message(), tc.message) << tc.method << " " << tc.target << " " << tc.body;
  }
  const auto stored = Stored(adminID);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->RoleID, superAdminRole);
  EXPECT_EQ(stored->Status, 1);
  EXPECT_EQ(stored->Email, "admin@localhost");

  // Keeping the role, re-enabling and changing other fields remain allowed.
  EXPECT_EQ(Admin("PUT", UsersPath(adminID, "/role"), R"({"role_id":)" + std::to_string(superAdminRole) + "}").status,
            200);
  // The rule must look at the requested value and not merely at the route: status 1 takes nobody
  // away, so it passes even for the only holder.
  EXPECT_EQ(Admin("PUT", UsersPath(adminID, "/status"), R"({"status":1})").status, 200);
  EXPECT_EQ(Admin("PUT", UsersPath(adminID), R"({"storage_limit":2048})").status, 200);
}

TEST_F(UserAdmin, WithTwoSuperAdministratorsEitherMayGo) {
  auto created = Admin("POST", "/api/v1/admin/users",
                       R"({"username":"root2","email":"root2@x.cn","password":"Passw0rd1","role_id":)" +
                           std::to_string(superAdminRole) + "}");
  ASSERT_EQ(created.status, 200) << created.raw;
  const auto root2ID = created.Data().at("id").to_number<std::uint64_t>();
  // The token is made here, while root2 is enabled and holds the role, and serves for the later
  // steps in which root2 is the caller.
  const Headers root2 = testutil::BearerOf(s, "root2");
  const std::string demote = R"({"role_id":)" + std::to_string(adminRole) + "}";
  const std::string promote = R"({"role_id":)" + std::to_string(superAdminRole) + "}";

  // A disabled holder still counts, so either may be disabled while the other is.
  ASSERT_EQ(Admin("PUT", UsersPath(root2ID, "/status"), R"({"status":0})").status, 200);
  // The administrator disables himself here. His token is refused from then on, so both accounts
  // are enabled again through the repository and not through the API.
  ASSERT_EQ(Admin("PUT", UsersPath(adminID, "/status"), R"({"status":0})").status, 200);
  ASSERT_TRUE(testutil::Stores(*s.app().services).userRepo->UpdateFields(adminID, {{"status", 1}}));
  ASSERT_TRUE(testutil::Stores(*s.app().services).userRepo->UpdateFields(root2ID, {{"status", 1}}));

  // Demoting either leaves the other as the last one, whom nobody may then demote.
  ASSERT_EQ(Admin("PUT", UsersPath(root2ID, "/role"), demote).status, 200);
  EXPECT_EQ(Admin("PUT", UsersPath(adminID), demote).Message(), kKeepOneRole);
  // Promotes through the edit route, while the demotion before it used the role route, so both
  // directions and both routes are exercised.
  ASSERT_EQ(Admin("PUT", UsersPath(root2ID), promote).status, 200);
  auto byOther = As(root2, "PUT", UsersPath(adminID), demote);
  ASSERT_EQ(byOther.status, 200) << byOther.raw;
  // At this point the administrator has been demoted and root2 is the only holder, so root2 may
  // not even delete itself.
  EXPECT_EQ(As(root2, "DELETE", UsersPath(root2ID)).Message(), kKeepOneDelete);
  // Gives the role back to the administrator, without which the requests made as him below would
  // be refused.
  ASSERT_EQ(As(root2, "PUT", UsersPath(adminID, "/role"), promote).status, 200);

  // A disabled super administrator may be deleted while another holds the role.
  ASSERT_EQ(Admin("PUT", UsersPath(root2ID, "/status"), R"({"status":0})").status, 200);
  auto deleted = Admin("DELETE", UsersPath(root2ID));
  ASSERT_EQ(deleted.status, 200) << deleted.raw;
  EXPECT_EQ(deleted.Message(), "用户已删除");
  EXPECT_EQ(SuperAdmins(), 1);
  EXPECT_EQ(Admin("DELETE", UsersPath(adminID)).Message(), kKeepOneDelete);
}

// Two super administrators remove each other at the same moment: whatever the interleaving, exactly one of
// them succeeds and one holder of the role remains. Repeated, since a lost race shows only sometimes.
TEST_F(UserAdmin, ConcurrentRemovalsLeaveOneSuperAdministrator) {
  // The seeded administrator gives up the role through the repository, as the API would refuse to
  // demote the only holder. From here on, the pair inserted in each round are the only holders.
  ASSERT_TRUE(testutil::Stores(*s.app().services).userRepo->UpdateFields(adminID, {{"role_id", adminRole}}));
  const std::string demote = R"({"role_id":)" + std::to_string(adminRole) + "}";
  enum class Way { RoleRoute, EditRoute, Delete };
  for (const Way way : {Way::RoleRoute, Way::EditRoute, Way::Delete}) {
    for (int round = 0; round < 16; ++round) {
      // Makes the names unique across all 3 × 16 = 48 rounds: the edit route in round 5 gives
      // "1_5" and the users sa_a1_5 and sa_b1_5.
      const std::string tag = std::to_string(static_cast<int>(way)) + "_" + std::to_string(round);
      const auto [aID, a] = Insert("sa_a" + tag, superAdminRole);
      const auto [bID, b] = Insert("sa_b" + tag, superAdminRole);
      ASSERT_EQ(SuperAdmins(), 2);
      // Crossed on purpose: a acts on b and b on a. If both succeeded, no super administrator
      // would be left.
      const std::vector<std::pair<const Headers*, std::uint64_t>> moves{{&a, bID}, {&b, aID}};
      // Both threads may add to it at the same time, so it must be atomic.
      std::atomic<int> succeeded{0};
      testutil::RunTogether(2, [&](int t) {
        const auto& [who, target] = moves[t];
        ApiAnswer answer;
        switch (way) {
          case Way::RoleRoute: answer = As(*who, "PUT", UsersPath(target, "/role"), demote); break;
          case Way::EditRoute: answer = As(*who, "PUT", UsersPath(target), demote); break;
          case Way::Delete: answer = As(*who, "DELETE", UsersPath(target)); break;
        }
        // Only successes are counted, because the loser's answer depends on timing: it may meet
        // the rule on the last holder, or find that its own role or account is already gone.
        if (answer.status == 200) ++succeeded;
      });
      EXPECT_EQ(succeeded.load(), 1) << tag;
      // Checked apart from the answers, since a single success doesn't by itself prove that the
      // table still has a holder.
      EXPECT_EQ(SuperAdmins(), 1) << tag;
      // Clears the survivor with plain SQL, which the API would refuse for the last holder, so
      // that the next round starts from exactly two. In the rounds that delete, one of the ids is
      // already gone and simply matches nothing.
      ASSERT_TRUE(orm::Exec(*s.app().db, "DELETE FROM users WHERE id IN (?, ?)", {aID, bID}));
    }
  }
}

// ---- deleting ----

TEST_F(UserDeletion, CascadeKeepsSharedBlobsAndTheOperationLog) {
  const auto rayID = testutil::RegisterUser(s, "ray");
  const auto sueID = testutil::RegisterUser(s, "sue");
  const Headers ray = testutil::BearerOf(s, "ray");
  const Headers sue = testutil::BearerOf(s, "sue");

  const auto rayProject = testutil::CreateProject(s, ray, "ray-docs");
  const auto sueProject = testutil::CreateProject(s, sue, "sue-docs");
  const auto [sharedID, sharedPath] = Upload(ray, rayProject, "shared.txt", "the same bytes for both users");
  const auto [ownID, ownPath] = Upload(ray, rayProject, "own.txt", "only ray has these bytes");
  const auto [trashedID, trashedPath] = Upload(ray, rayProject, "trashed.txt", "ray threw these bytes away");
  const auto [sueFileID, sueFilePath] = Upload(sue, sueProject, "copy.txt", "the same bytes for both users");
  // Equal content must lead to one stored path for both users; otherwise the later checks would
  // not concern a shared blob at all.
  ASSERT_EQ(sharedPath, sueFilePath);
  // A file in the trash keeps its row and its blob, so the cascade has to find files that ordinary
  // deletion has already marked.
  ASSERT_TRUE(testutil::Stores(*s.app().services).fileRepo->SoftDelete(trashedID));

  ASSERT_EQ(testutil::CallJSON(s, "POST", "/api/v1/auth/apikeys", ray, R"({"name":"cli"})").status, 200);
  ASSERT_EQ(testutil::CallJSON(s, "POST", "/api/v1/webhooks", ray, R"({"url":"http://127.0.0.1:9/hook","events":"file.upload"})").status, 200);
  // Written through the repository, for ray's own file and an hour ahead, so that the temp_links
  // table has a row to clear.
  TempLink link;
  link.FileID = ownID;
  link.UserID = rayID;
  link.Token = "ray-link-token";
  link.ExpiresAt = InLocalZone(Now().sec + 3600);
  ASSERT_TRUE(testutil::Stores(*s.app().services).tempLinkRepo->Create(link));
  // Each table must hold something of ray's beforehand, or finding no rows after the deletion
  // would prove nothing.
  for (const char* table : {"files", "temp_links", "projects", "api_keys", "webhooks", "traffic_logs"})
    ASSERT_GT(Count(std::string("SELECT count(*) FROM ") + table + " WHERE user_id = ?", {rayID}), 0) << table;
  // Remembered because the operation log is the one record of ray that must outlive the account,
  // with the same number of entries.
  const std::int64_t rayLogEntries = Count("SELECT count(*) FROM operation_logs WHERE user_id = ?", {rayID});
  ASSERT_GT(rayLogEntries, 0);
  const User sueBefore = *Stored(sueID);
  for (const auto& p : {sharedPath, ownPath, trashedPath}) ASSERT_TRUE(BlobExists(p)) << p;

  auto deleted = Admin("DELETE", UsersPath(rayID));
  ASSERT_EQ(deleted.status, 200) << deleted.raw;
  EXPECT_EQ(deleted.Message(), "用户已删除");

  // Covers the trashed file too, as the query goes by user_id alone and would also count rows
  // marked as deleted.
  EXPECT_EQ(OwnedRows(rayID), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM operation_logs WHERE user_id = ?", {rayID}), rayLogEntries);
  // The blobs only ray's files named are gone, the one sue's file shares stays with her record.
  EXPECT_FALSE(BlobExists(ownPath));
  EXPECT_FALSE(BlobExists(trashedPath));
  EXPECT_TRUE(BlobExists(sharedPath));
  auto sueFile = testutil::Stores(*s.app().services).fileRepo->FindByID(sueFileID);
  ASSERT_TRUE(sueFile.has_value());
  EXPECT_EQ(sueFile->StoredPath, sharedPath);
  // Removing ray's share of the common blob must not be credited to sue: her file still takes up
  // the same space.
  EXPECT_EQ(Stored(sueID)->StorageUsed, sueBefore.StorageUsed);
  EXPECT_EQ(Count("SELECT count(*) FROM projects WHERE user_id = ?", {sueID}), 1);

  // The deleted account's token no longer opens anything, and a second deletion finds nobody.
  EXPECT_EQ(testutil::CallApi(s, "GET", "/api/v1/user/profile", ray).status, 401);
  EXPECT_EQ(Admin("DELETE", UsersPath(rayID)).Message(), "资源不存在");

  const auto logs = Logs("delete");
  // The second deletion was refused and adds no entry.
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].ResourceID, rayID);
  // The operation log gives only the id of a deleted user; the name is found in the system log
  // message checked below.
  EXPECT_EQ(logs[0].ResourceName, "");
  ASSERT_TRUE(s.SystemLogIdle(5s));
  EXPECT_EQ(Count("SELECT count(*) FROM system_logs WHERE module = 'user' AND message = ?", {"管理员删除用户: ray"}), 1);

  // Once the last record naming it goes, so does the shared blob.
  ASSERT_EQ(Admin("DELETE", UsersPath(sueID)).status, 200);
  EXPECT_FALSE(BlobExists(sharedPath));
}
