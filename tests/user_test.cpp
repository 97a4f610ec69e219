// The caller's own account through the assembled server: reading the profile, changing the e-mail address
// and changing the password, with the operation-log entries each leaves.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "model/records.hpp"
#include "repository/orm.hpp"
#include "support/api_client.hpp"

using namespace corvessa;
using namespace corvessa::config;
using namespace corvessa::repository;
using namespace corvessa::service;
using namespace corvessa::app;
namespace json = boost::json;
using testutil::ApiAnswer;
using testutil::Headers;

namespace {

// Every test starts with its own server, on which alice is registered and logged in. Requests go
// through HTTP, while results are read from the database directly, so a wrong answer and a wrong
// row show up separately.
class UserProfile : public ::testing::Test {
 protected:
  ApiAnswer Put(const Headers& who, const std::string& target, std::string_view body) {
    return testutil::CallJSON(s, "PUT", "/api/v1/user" + target, who, body);
  }

  // Reads the row past the API. A missing row is recorded as a failure but yields a default User,
  // so the caller's comparison still runs instead of reading an empty optional.
  User Stored(std::uint64_t id) {
    auto u = orm::First<User>(*s.app().db, "id = ?", {id});
    EXPECT_TRUE(u.has_value()) << id;
    return u.value_or(User{});
  }

  // Profile and password changes share this action and resource type and differ by ResourceName:
  // empty for the profile, "password" for the password. Ascending ids put the entries in request
  // order, which lets tests compare them by index.
  std::vector<OperationLog> UserLogs(std::uint64_t id) {
    auto logs = orm::Find<OperationLog>(
        *s.app().db, {"action = 'update' AND resource_type = 'user' AND resource_id = ?", {id}, "id ASC"});
    EXPECT_TRUE(logs.has_value());
    return logs.value_or(std::vector<OperationLog>{});
  }

  // The order of these members matters: the server must be up before alice can be registered, and
  // she must be registered before her bearer headers can be obtained.
  testutil::TestServer s;
  const std::uint64_t aliceID = testutil::RegisterUser(s, "alice");
  const Headers alice = testutil::BearerOf(s, "alice");
};

}  // namespace

TEST_F(UserProfile, ProfileCarriesRoleAndPermissions) {
  auto me = testutil::CallApi(s, "GET", "/api/v1/user/profile", alice);
  ASSERT_EQ(me.status, 200) << me.raw;
  EXPECT_EQ(me.Data().at("id").to_number<std::uint64_t>(), aliceID);
  EXPECT_EQ(me.Data().at("username"), "alice");
  EXPECT_FALSE(me.Data().as_object().contains("password_hash"));
  const auto& role = me.Data().at("role");
  EXPECT_EQ(role.at("code"), "user");
  std::vector<std::string> codes;
  for (const auto& p : role.at("permissions").as_array()) codes.emplace_back(p.at("code").as_string());
  // Pins the number of permissions as well as one of their codes, so granting the role one more or
  // one fewer breaks this test.
  EXPECT_EQ(codes.size(), 8u);
  EXPECT_NE(std::find(codes.begin(), codes.end(), "file:upload"), codes.end());
}

TEST_F(UserProfile, EmailRules) {
  testutil::RegisterUser(s, "bob");
  struct Case {
    const char* body;
    int status;
    const char* message;
    const char* storedEmail;  // alice's address afterwards
  };
  const std::vector<Case> cases{
      {R"({"email":""})", 200, "资料已更新", "alice@example.com"},
      {R"({})", 200, "资料已更新", "alice@example.com"},
      {R"({"email":"   "})", 200, "资料已更新", "alice@example.com"},
      {R"({"email":"ALICE@Example.COM"})", 200, "资料已更新", "alice@example.com"},
      {R"({"email":"not-an-address"})", 400, "邮箱格式不正确", "alice@example.com"},
      {R"({"email":"@example.com"})", 400, "邮箱格式不正确", "alice@example.com"},
      {R"({"email":" Bob@Example.com "})", 400, "用户名或邮箱已存在", "alice@example.com"},
      {R"({"email":" New.Alice@Example.org　"})", 200, "资料已更新", "new.alice@example.org"},
      {R"({"email":5})", 400, "参数错误: 字段 email 类型错误: 需要字符串", "new.alice@example.org"},
  };
  for (const Case& tc : cases) {
    auto a = Put(alice, "/profile", tc.body);
    EXPECT_EQ(a.status, tc.status) << tc.body << " " << a.raw;
    EXPECT_EQ(a.Code(), tc.status == 200 ? 0 : 1) << tc.body;
    EXPECT_EQ(a.Message(), tc.message) << tc.body;
    EXPECT_EQ(Stored(aliceID).Email, tc.storedEmail) << tc.body;
  }
  // One entry per success, none for the refusals: the caller's own id and no resource name.
  const auto logs = UserLogs(aliceID);
  // Four requests that keep the address plus the one real change make five; a success is logged
  // even when nothing changed.
  ASSERT_EQ(logs.size(), 5u);
  for (const OperationLog& log : logs) {
    EXPECT_EQ(log.UserID, aliceID);
    EXPECT_EQ(log.Username, "alice");
    EXPECT_EQ(log.ResourceName, "");
    EXPECT_EQ(log.Status, 1);
  }
  // The new address logs in.
  EXPECT_EQ(testutil::Login(s, "new.alice@example.org", testutil::kUserPassword).status, 200);
}

TEST_F(UserProfile, PasswordChange) {
  struct Case {
    const char* name;
    std::string body;
    const char* message;
  };
  // The rows stay in sending order because the log entries are later matched to them by index. The
  // last password is 72 letters and one digit, 73 bytes: it satisfies the letter and digit rule
  // and fails only at the bcrypt limit.
  const std::vector<Case> refused{
      // The rule of the new password is tested before the old password.
      {"weak new, wrong old", R"({"old_password":"Wrong0pass","new_password":"short1"})",
       "新密码至少8位且需包含字母和数字"},
      {"no digit", R"({"old_password":"Passw0rd1","new_password":"onlyletters"})", "新密码至少8位且需包含字母和数字"},
      {"no letter", R"({"old_password":"Passw0rd1","new_password":"1234567890"})", "新密码至少8位且需包含字母和数字"},
      {"wrong old", R"({"old_password":"Wrong0pass","new_password":"NewPass123"})", "原密码错误"},
      {"over 72 bytes", R"({"old_password":"Passw0rd1","new_password":")" + std::string(72, 'a') + R"(1"})",
       "bcrypt: password length exceeds 72 bytes"},
  };
  for (const Case& tc : refused) {
    auto a = Put(alice, "/password", tc.body);
    EXPECT_EQ(a.status, 400) << tc.name;
    EXPECT_EQ(a.Code(), 1) << tc.name;
    EXPECT_EQ(a.Message(), tc.message) << tc.name;
  }
  // Missing fields are refused by the binding, before the service, and leave no entry.
  EXPECT_EQ(Put(alice, "/password", R"({"new_password":"NewPass123"})").Message(),
            "参数错误: 字段 old_password 为必填项");
  // An empty string counts as a missing field here, so this answer names the field instead of the
  // password rule.
  EXPECT_EQ(Put(alice, "/password", R"({"old_password":"Passw0rd1","new_password":""})").Message(),
            "参数错误: 字段 new_password 为必填项");
  // After all the refusals the registered password must still work.
  EXPECT_EQ(testutil::Login(s, "alice", testutil::kUserPassword).status, 200);

  auto changed = Put(alice, "/password", R"({"old_password":"Passw0rd1","new_password":"NewPass123"})");
  ASSERT_EQ(changed.status, 200) << changed.raw;
  EXPECT_EQ(changed.Message(), "密码已修改");
  EXPECT_EQ(testutil::Login(s, "alice", testutil::kUserPassword).Message(), "用户名或密码错误");
  // The token issued before the change is over; a new login's works, and the old password no longer counts
  // as the old one.
  EXPECT_EQ(testutil::CallApi(s, "GET", "/api/v1/user/profile", alice).Message(), "Token无效或已过期");
  // The old headers are no longer accepted, so the remaining requests need a bearer obtained with
  // the new password.
  const Headers renewed = testutil::BearerOf(s, "alice", "NewPass123");
  EXPECT_EQ(testutil::CallApi(s, "GET", "/api/v1/user/profile", renewed).status, 200);
  EXPECT_EQ(Put(renewed, "/password", R"({"old_password":"Passw0rd1","new_password":"Other1234"})").Message(),
            "原密码错误");
  // The same password again is accepted.
  EXPECT_EQ(Put(renewed, "/password", R"({"old_password":"NewPass123","new_password":"NewPass123"})").status, 200);

  // Every service outcome is logged, failures with their text.
  const auto logs = UserLogs(aliceID);
  // Five refused rows, the successful change, the wrong old password sent with the renewed token
  // and the repeated password make eight. The two binding refusals are not among them.
  ASSERT_EQ(logs.size(), refused.size() + 3);
  for (std::size_t i = 0; i < refused.size(); ++i) {
    EXPECT_EQ(logs[i].ResourceName, "password");
    EXPECT_EQ(logs[i].Status, 0);
    EXPECT_EQ(logs[i].ErrorMessage, refused[i].message);
  }
  // Index 5 is the successful change, and index 6 the later attempt that still gave the old
  // password.
  EXPECT_EQ(logs[refused.size()].Status, 1);
  EXPECT_EQ(logs[refused.size()].ErrorMessage, "");
  EXPECT_EQ(logs[refused.size() + 1].ErrorMessage, "原密码错误");
}

// The password body would break the rule for new passwords, so 401 instead of 400 shows that
// authentication is tested before the body's content.
TEST_F(UserProfile, RoutesNeedAnAuthenticatedCaller) {
  EXPECT_EQ(testutil::CallApi(s, "GET", "/api/v1/user/profile").status, 401);
  EXPECT_EQ(Put({}, "/profile", R"({"email":"x@y.z"})").status, 401);
  EXPECT_EQ(Put({}, "/password", R"({"old_password":"a","new_password":"b"})").status, 401);
}
