// Roles and permissions through the assembled server: the protections of the built-in roles, permission
// sets that are replaced, kept or emptied, and what a holder of a changed role may reach afterwards.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "model/records.hpp"
#include "repository/orm.hpp"
#include "support/api_client.hpp"
#include "support/services_access.hpp"

using namespace corvessa;
using namespace corvessa::config;
using namespace corvessa::repository;
using namespace corvessa::service;
using namespace corvessa::app;
namespace json = boost::json;
using testutil::ApiAnswer;

namespace {

using IDList = std::vector<std::uint64_t>;

// Seeded in catalogue order: roles 1 super_admin, 2 admin, 3 user; permission 7 is "user:assign_role", the
// code every role route asks for, and 19 "system:logs:operation".
constexpr std::uint64_t kSuperAdmin = 1;
constexpr std::uint64_t kAdmin = 2;
constexpr std::uint64_t kUser = 3;
constexpr std::uint64_t kAssignRole = 7;
constexpr std::uint64_t kLogsOperation = 19;
constexpr const char* kSystemRole = "系统内置角色不允许此操作";

// The permission ids of a role answer; none when the key is left out.
IDList PermIDs(const json::value& role) {
  // Works on any object with a "permissions" list, so the groups returned by the permissions route
  // are read with it as well.
  IDList ids;
  if (const auto* perms = role.as_object().if_contains("permissions"))
    for (const auto& p : perms->as_array()) ids.push_back(p.at("id").to_number<std::uint64_t>());
  return ids;
}

// Starts a server for each test and sends requests with the built-in admin's bearer. Role changes
// go through the HTTP routes, while giving a user a role and reading the operation log go straight
// to storage.
class RoleApi : public ::testing::Test {
 protected:
  // An empty body selects the call without JSON, which is why table rows use "" for requests that
  // send none.
  ApiAnswer Call(std::string_view method, const std::string& target, std::string_view body = {}) {
    const std::string url = "/api/v1/admin" + target;
    return body.empty() ? testutil::CallApi(s, method, url, admin) : testutil::CallJSON(s, method, url, admin, body);
  }

  json::value Role(std::uint64_t id) {
    auto a = Call("GET", "/roles/" + std::to_string(id));
    // Only records a failure and carries on, since a function returning a value cannot use a fatal
    // assertion.
    EXPECT_EQ(a.status, 200) << a.raw;
    return a.Data();
  }

  std::uint64_t NewRole(const std::string& body) {
    auto a = Call("POST", "/roles", body);
    EXPECT_EQ(a.status, 200) << a.raw;
    // Returns 0 when creation fails. The role routes refuse 0 as an id, so later steps cannot
    // reach an existing role by accident.
    return a.status == 200 ? a.Data().at("id").to_number<std::uint64_t>() : 0;
  }

  void GiveRole(std::uint64_t userID, std::uint64_t roleID) {
    // Writes the column through the repository, so the assignment adds no role entry to the log
    // and does not disturb the counts the tests expect. The fatal assertion leaves only this
    // helper, not the calling test.
    ASSERT_TRUE(testutil::Stores(*s.app().services).userRepo->UpdateFields(userID, {{"role_id", roleID}}));
  }

  std::vector<OperationLog> RoleLogs() {
    // Ordering by id gives the order of writing, so tests can address entries by position.
    auto logs = orm::Find<OperationLog>(*s.app().db, {"resource_type = 'role'", {}, "id ASC"});
    EXPECT_TRUE(logs.has_value());
    return logs.value_or(std::vector<OperationLog>{});
  }

  testutil::TestServer s;
  // Must stay below the server, because members are initialised in order of declaration and the
  // header is obtained from it.
  testutil::Headers admin = testutil::AdminBearer(s);
};

}  // namespace

TEST_F(RoleApi, BuiltInRolesAreProtected) {
  // Taken before any change, to show later that an update without a list leaves the set as it was.
  const IDList adminPerms = PermIDs(Role(kAdmin));

  struct Case {
    const char* method;
    std::string target;
    const char* body;
  };
  // Role 1 refuses every kind of change tried here, even an update that only touches its
  // description. Roles 2 and 3 refuse deletion but accept the edits made further down.
  const std::vector<Case> refused{
      {"PUT", "/roles/1", R"({"description":"changed"})"},
      {"PUT", "/roles/1", R"({"permissions":[]})"},
      {"PUT", "/roles/1/permissions", R"({"permissions":[1]})"},
      {"DELETE", "/roles/1", ""},
      {"DELETE", "/roles/2", ""},
      {"DELETE", "/roles/3", ""},
  };
  for (const Case& tc : refused) {
    auto a = Call(tc.method, tc.target, tc.body);
    EXPECT_EQ(a.status, 400) << tc.method << " " << tc.target;
    EXPECT_EQ(a.Code(), 1);
    EXPECT_EQ(a.Message(), kSystemRole) << tc.method << " " << tc.target;
  }
  // Reads the role again, since a refusal in the answer alone would not prove that nothing was
  // stored.
  EXPECT_EQ(Role(kSuperAdmin).at("description"), "系统超级管理员，拥有所有权限");
  EXPECT_EQ(PermIDs(Role(kSuperAdmin)).size(), 21u);

  // Another built-in role keeps its name but takes a new description and permission set.
  auto renamed = Call("PUT", "/roles/2", R"({"name":"新名字","description":"新的描述"})");
  ASSERT_EQ(renamed.status, 200) << renamed.raw;
  // The name sent for a built-in role is dropped without an error: the answer is 200 and carries
  // the old name beside the new description.
  EXPECT_EQ(renamed.Data().at("name"), "管理员");
  EXPECT_EQ(renamed.Data().at("description"), "新的描述");
  EXPECT_EQ(renamed.Data().at("is_system"), true);
  EXPECT_EQ(PermIDs(renamed.Data()), adminPerms);  // no list sent: the set stays
  auto repermitted = Call("PUT", "/roles/3/permissions", R"({"permissions":[13,14]})");
  EXPECT_EQ(repermitted.status, 200) << repermitted.raw;
  EXPECT_EQ(PermIDs(Role(kUser)), (IDList{13, 14}));

  // Refusals leave no trace in the operation log; the two changes do.
  const auto logs = RoleLogs();
  // Eight changes were sent and six were refused, which leaves two entries.
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0].Action, "update");
  EXPECT_EQ(logs[0].ResourceID, kAdmin);
  EXPECT_EQ(logs[0].ResourceName, "管理员");
  EXPECT_EQ(logs[0].Username, "admin");
  EXPECT_EQ(logs[1].ResourceID, kUser);
  // Replacing a permission set logs the fixed word "permissions" in place of the role's name, so
  // only the resource id tells which role was meant.
  EXPECT_EQ(logs[1].ResourceName, "permissions");
  EXPECT_EQ(logs[1].Status, 1);
}

TEST_F(RoleApi, CreateResolvesPermissionsAndRefusesTakenCodesAndNames) {
  // Unknown ids drop out and repeats collapse.
  auto created = Call("POST", "/roles",
                      R"({"name":"审计员","code":"auditor","description":"只读","permissions":[19,999,7,19]})");
  ASSERT_EQ(created.status, 200) << created.raw;
  const auto& role = created.Data();
  const auto id = role.at("id").to_number<std::uint64_t>();
  EXPECT_EQ(role.at("code"), "auditor");
  EXPECT_EQ(role.at("is_system"), false);
  EXPECT_EQ(role.at("status"), 1);
  // From [19,999,7,19] the unknown 999 and the second 19 fall away, and the rest comes back in id
  // order as 7, 19. The following read confirms that the stored set equals the one in the answer.
  EXPECT_EQ(PermIDs(role), (IDList{kAssignRole, kLogsOperation}));
  EXPECT_EQ(PermIDs(Role(id)), (IDList{kAssignRole, kLogsOperation}));

  // Without permissions the answer leaves the key out.
  auto bare = Call("POST", "/roles", R"({"name":"访客","code":"guest"})");
  ASSERT_EQ(bare.status, 200) << bare.raw;
  EXPECT_FALSE(bare.Data().as_object().contains("permissions"));

  struct Case {
    const char* name;
    const char* body;
    std::string message;  // empty: any text other than the code refusal
  };
  // Codes are compared across all roles, built-in ones included. A taken name is refused too, but
  // not with the message for a taken code.
  const std::vector<Case> refused{
      {"code taken", R"({"name":"别的名字","code":"auditor"})", "角色编码已存在"},
      {"built-in code taken", R"({"name":"别的名字","code":"super_admin"})", "角色编码已存在"},
      {"name taken", R"({"name":"审计员","code":"auditor2"})", ""},
      {"no name", R"({"code":"x1"})", "参数错误: 字段 name 为必填项"},
      {"empty code", R"({"name":"x1","code":""})", "参数错误: 字段 code 为必填项"},
      {"permissions not a list", R"({"name":"x1","code":"x1","permissions":"7"})", ""},
      {"negative permission id", R"({"name":"x1","code":"x1","permissions":[-1]})", ""},
  };
  for (const Case& tc : refused) {
    auto a = Call("POST", "/roles", tc.body);
    EXPECT_EQ(a.status, 400) << tc.name;
    EXPECT_EQ(a.Code(), 1) << tc.name;
    if (tc.message.empty())
      EXPECT_NE(a.Message(), "角色编码已存在") << tc.name;
    else
      EXPECT_EQ(a.Message(), tc.message) << tc.name;
  }
  auto roles = Call("GET", "/roles");
  ASSERT_EQ(roles.status, 200);
  ASSERT_EQ(roles.Data().as_array().size(), 5u);  // three built in, two created; nothing half-written
  // Roles are listed by id, so index 3 is the first one created after the three built-in roles.
  EXPECT_EQ(PermIDs(roles.Data().at(3)), (IDList{kAssignRole, kLogsOperation}));

  const auto logs = RoleLogs();
  // One entry for each of the two creations; the seven refused requests add none.
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0].Action, "create");
  EXPECT_EQ(logs[0].ResourceID, id);
  EXPECT_EQ(logs[0].ResourceName, "审计员");
}

TEST_F(RoleApi, PermissionChangesDecideAccessAtTheNextRequest) {
  const auto bobID = testutil::RegisterUser(s, "bob");
  // The bearer is obtained once, before the role is assigned, and is never renewed. Each change of
  // access below therefore comes from the stored role and not from a new sign-in.
  const auto bob = testutil::BearerOf(s, "bob");
  const auto roleID = NewRole(R"({"name":"审计员","code":"auditor"})");
  GiveRole(bobID, roleID);
  const std::string path = "/roles/" + std::to_string(roleID);

  // Probes access with a route that asks for "user:assign_role": 200 means the role currently
  // holds permission 7, 403 that it does not.
  auto bobStatus = [&] { return testutil::CallApi(s, "GET", "/api/v1/admin/roles", bob).status; };
  // The new role was created without permissions, so holding it grants nothing yet.
  EXPECT_EQ(bobStatus(), 403);

  auto granted = Call("PUT", path + "/permissions", R"({"permissions":[7,19]})");
  ASSERT_EQ(granted.status, 200) << granted.raw;
  EXPECT_EQ(granted.Message(), "角色权限已更新");
  EXPECT_EQ(bobStatus(), 200);

  // Without the key (or with null) the set stays; only the description changes.
  auto described = Call("PUT", path, R"({"description":"第一版"})");
  ASSERT_EQ(described.status, 200) << described.raw;
  EXPECT_EQ(described.Data().at("name"), "审计员");
  EXPECT_EQ(PermIDs(described.Data()), (IDList{kAssignRole, kLogsOperation}));
  // On this route null means "leave the set alone", while on the route ending in /permissions the
  // same null empties it, as the loop at the end shows.
  EXPECT_EQ(PermIDs(Call("PUT", path, R"({"permissions":null})").Data()), (IDList{kAssignRole, kLogsOperation}));

  // A repeated id fails the replacement as a whole; the row change made before it stays.
  auto repeated = Call("PUT", path, R"({"name":"审计","description":"第二版","permissions":[19,19]})");
  // Creation collapses repeated ids, but an update passes them on as given and is refused. The 400
  // does not mean that nothing changed: the new name and description are already stored, and only
  // the links keep their old state.
  EXPECT_EQ(repeated.status, 400);
  EXPECT_EQ(repeated.Code(), 1);
  auto after = Role(roleID);
  EXPECT_EQ(after.at("name"), "审计");
  EXPECT_EQ(after.at("description"), "第二版");
  EXPECT_EQ(PermIDs(after), (IDList{kAssignRole, kLogsOperation}));
  auto repeatedSet = Call("PUT", path + "/permissions", R"({"permissions":[7,7]})");
  EXPECT_EQ(repeatedSet.status, 400);
  EXPECT_EQ(PermIDs(Role(roleID)), (IDList{kAssignRole, kLogsOperation}));
  // The set still contains 7 after both failed replacements, so access was not lost along the way.
  EXPECT_EQ(bobStatus(), 200);

  // An empty text never clears a description.
  EXPECT_EQ(Call("PUT", path, R"({"description":""})").Data().at("description"), "第二版");

  // An update's replacement takes the ids as given, in a list of its own.
  auto replaced = Call("PUT", path, R"({"permissions":[19]})");
  ASSERT_EQ(replaced.status, 200) << replaced.raw;
  EXPECT_EQ(PermIDs(replaced.Data()), (IDList{kLogsOperation}));
  // The new set is 19 alone. Losing 7 closes the route at once, even though the role still has a
  // permission.
  EXPECT_EQ(bobStatus(), 403);

  // Present but empty removes everything, as do an empty or null list and a body without the key.
  ASSERT_EQ(Call("PUT", path + "/permissions", R"({"permissions":[7]})").status, 200);
  // An empty list is not the same as a missing key: here it clears the set, where leaving the key
  // out would have kept it.
  auto emptied = Call("PUT", path, R"({"permissions":[]})");
  ASSERT_EQ(emptied.status, 200) << emptied.raw;
  EXPECT_FALSE(emptied.Data().as_object().contains("permissions"));
  EXPECT_EQ(bobStatus(), 403);
  for (const char* body : {R"({})", R"({"permissions":null})", R"({"permissions":[]})"}) {
    // Grants 7 again before each body, so the 403 at the end of the round is caused by that body
    // and not left over from the round before.
    ASSERT_EQ(Call("PUT", path + "/permissions", R"({"permissions":[7]})").status, 200);
    EXPECT_EQ(bobStatus(), 200) << body;
    auto a = Call("PUT", path + "/permissions", body);
    EXPECT_EQ(a.status, 200) << body << " " << a.raw;
    EXPECT_EQ(PermIDs(Role(roleID)), IDList{}) << body;
    EXPECT_EQ(bobStatus(), 403) << body;
  }
}

TEST_F(RoleApi, DeleteRefusedWhileUsersHoldTheRole) {
  const auto roleID = NewRole(R"({"name":"临时","code":"temp","permissions":[1]})");
  const auto bob = testutil::RegisterUser(s, "bob");
  const auto carol = testutil::RegisterUser(s, "carol");
  // Two holders are needed to show that the refusal reports the actual number of users and not
  // merely that there are some.
  GiveRole(bob, roleID);
  GiveRole(carol, roleID);
  const std::string path = "/roles/" + std::to_string(roleID);

  auto held = Call("DELETE", path);
  EXPECT_EQ(held.status, 400);
  EXPECT_EQ(held.Message(), "该角色下仍有 2 个用户，无法删除");
  // Moving one user away lowers the reported number from 2 to 1. Once the second is moved as well,
  // the same request succeeds.
  GiveRole(bob, kUser);
  EXPECT_EQ(Call("DELETE", path).Message(), "该角色下仍有 1 个用户，无法删除");
  GiveRole(carol, kUser);

  auto deleted = Call("DELETE", path);
  ASSERT_EQ(deleted.status, 200) << deleted.raw;
  EXPECT_EQ(deleted.Message(), "角色已删除");
  auto gone = Call("GET", path);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.Message(), "角色不存在");
  // Deleting a role that is gone is an error here, although the repository's own Delete accepts a
  // missing row. The text also differs from the one the read route gives.
  EXPECT_EQ(Call("DELETE", path).Message(), "资源不存在");

  const auto logs = RoleLogs();
  ASSERT_EQ(logs.size(), 2u);  // the creation and the one deletion that worked
  EXPECT_EQ(logs[1].Action, "delete");
  EXPECT_EQ(logs[1].ResourceID, roleID);
  // The entry for a deletion carries no name, so the role can be identified only by its id.
  EXPECT_EQ(logs[1].ResourceName, "");
}

TEST_F(RoleApi, UnknownRolesAndUnreadableInput) {
  struct Case {
    const char* method;
    const char* target;
    const char* body;
    int status;
    std::string message;  // empty: only the status and a "参数错误" prefix are pinned
  };
  // The same missing role answers 404 when read but 400 when changed, each with its own text. The
  // long number is 2 to the power of 64, one more than an unsigned 64-bit integer can hold; both
  // as an id in the path and inside a list it is refused instead of wrapping round to 0.
  const std::vector<Case> cases{
      {"GET", "/roles/999", "", 404, "角色不存在"},
      {"PUT", "/roles/999", R"({"name":"x"})", 400, "资源不存在"},
      {"PUT", "/roles/999/permissions", R"({"permissions":[1]})", 400, "资源不存在"},
      {"DELETE", "/roles/999", "", 400, "资源不存在"},
      {"GET", "/roles/abc", "", 400, "无效的资源ID"},
      {"GET", "/roles/0", "", 400, "无效的资源ID"},
      {"DELETE", "/roles/18446744073709551616", "", 400, "无效的资源ID"},
      {"PUT", "/roles/3", R"([1,2])", 400, ""},
      {"PUT", "/roles/3", R"({"permissions":[1.5]})", 400, ""},
      {"PUT", "/roles/3/permissions", R"({"permissions":{"a":1}})", 400, ""},
      {"PUT", "/roles/3/permissions", R"({"permissions":[18446744073709551616]})", 400, ""},
      {"PUT", "/roles/3/permissions", "not json", 400, ""},
  };
  // Several rows send bad bodies to role 3, so its set is read first and compared after the loop
  // to show that none of them was partly applied.
  const IDList userPerms = PermIDs(Role(kUser));
  for (const Case& tc : cases) {
    auto a = Call(tc.method, tc.target, tc.body);
    EXPECT_EQ(a.status, tc.status) << tc.method << " " << tc.target << " " << tc.body;
    if (tc.message.empty())
      EXPECT_TRUE(a.Message().starts_with("参数错误")) << a.Message();
    else
      EXPECT_EQ(a.Message(), tc.message) << tc.method << " " << tc.target;
  }
  EXPECT_EQ(PermIDs(Role(kUser)), userPerms);
  // Requests that fail, whether on the id, the body or a missing role, add no role entry to the
  // operation log.
  EXPECT_TRUE(RoleLogs().empty());
}

TEST_F(RoleApi, ListsRolesAndPermissionsGroupedByModule) {
  auto roles = Call("GET", "/roles");
  ASSERT_EQ(roles.status, 200) << roles.raw;
  std::vector<std::string> codes;
  for (const auto& r : roles.Data().as_array()) codes.emplace_back(r.at("code").as_string());
  EXPECT_EQ(codes, (std::vector<std::string>{"super_admin", "admin", "user"}));
  // The third role in the list is "user". The list route attaches permissions too, so clients need
  // no second request for each role.
  EXPECT_EQ(PermIDs(roles.Data().at(2)), (IDList{9, 10, 11, 12, 13, 14, 15, 16}));

  auto perms = Call("GET", "/permissions");
  ASSERT_EQ(perms.status, 200) << perms.raw;
  // Filled in step with the id lists below, one element per group, so equal positions in both
  // describe the same module.
  std::vector<std::string> modules;
  std::vector<IDList> ids;
  for (const auto& group : perms.Data().as_array()) {
    modules.emplace_back(group.at("module").as_string());
    ids.push_back(PermIDs(group));
    // Guards against a permission filed under the wrong heading, which the comparison of ids alone
    // would not explain.
    for (const auto& p : group.at("permissions").as_array()) EXPECT_EQ(p.at("module"), group.at("module"));
  }
  // Groups are ordered by module name and not by id, which puts "user" last although it holds ids
  // 1 to 8.
  EXPECT_EQ(modules, (std::vector<std::string>{"file", "project", "system", "user"}));
  EXPECT_EQ(ids, (std::vector<IDList>{{13, 14, 15, 16}, {9, 10, 11, 12}, {17, 18, 19, 20, 21},
                                     {1, 2, 3, 4, 5, 6, 7, 8}}));

  // The built-in "admin" role lacks "user:assign_role", so its holders reach none of these routes.
  const auto daveID = testutil::RegisterUser(s, "dave");
  GiveRole(daveID, kAdmin);
  const auto dave = testutil::BearerOf(s, "dave");
  // The route asks for one specific code, so the other permissions of this role do not open it,
  // not even for reading.
  EXPECT_EQ(testutil::CallApi(s, "GET", "/api/v1/admin/permissions", dave).status, 403);
}
