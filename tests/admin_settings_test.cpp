// Site settings through the assembled server: grouped reads, updates and their rules, and the permission
// codes that guard every route of settings, logs and backups.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "repository/orm.hpp"
#include "support/api_client.hpp"

using namespace corvessa;
using namespace corvessa::config;
using namespace corvessa::repository;
using namespace corvessa::service;
using namespace corvessa::app;
using namespace corvessa::testutil;
namespace json = boost::json;

namespace {

// Fixture for reading and changing site settings over HTTP as the administrator, on a fresh server
// for each test. Snapshot and SettingsLogNames read the database directly, so a test can take the
// state before a request and compare it afterwards. That shows both which setting rows changed and
// whether an operation-log entry was written, independently of what the answer claims. The admin
// member is built from s and must stay declared after it.
class AdminSettings : public ::testing::Test {
 protected:
  TestServer s;
  Headers admin = AdminBearer(s);

  Database& db() { return *s.app().db; }

  // key -> value and stored update time, to tell exactly which rows a request touched.
  std::map<std::string, std::pair<std::string, std::string>> Snapshot() {
    std::map<std::string, std::pair<std::string, std::string>> out;
    const auto rows = orm::Find<SystemSetting>(db(), {});
    EXPECT_TRUE(rows.has_value());
    // A failed read is reported above and then treated as an empty table, so the test goes on
    // instead of reading an absent result.
    for (const auto& row : rows.value_or(std::vector<SystemSetting>{}))
      out[row.Key] = {row.Value, FormatStored(row.UpdatedAt)};
    return out;
  }

  // Resource names of the settings entries of the operation log, oldest first.
  std::vector<std::string> SettingsLogNames() {
    std::vector<std::string> names;
    // Ascending id is insertion order, so callers find the entry of the latest request at the
    // back. The condition on resource_id 0 keeps to entries that name no single resource.
    const auto rows = orm::Find<OperationLog>(
        db(), {"action = 'update' AND resource_type = 'system' AND resource_id = 0", {}, "id ASC"});
    EXPECT_TRUE(rows.has_value());
    for (const auto& e : rows.value_or(std::vector<OperationLog>{})) names.push_back(e.ResourceName);
    return names;
  }
};

TEST_F(AdminSettings, ReadsAllGroupedAndOneGroup) {
  auto all = CallApi(s, "GET", "/api/v1/admin/settings", admin);
  ASSERT_EQ(all.status, 200) << all.raw;
  ASSERT_TRUE(all.Data().is_object()) << all.raw;
  const auto& groups = all.Data().as_object();

  std::vector<std::string> groupNames;
  std::size_t count = 0;
  // Walks the groups in answer order, so the comparison of groupNames below checks their order as
  // well as their names.
  for (const auto& [group, list] : groups) {
    groupNames.emplace_back(group);
    // Starts again for each group, because ids must rise within a group but not from one group to
    // the next.
    std::int64_t previousID = 0;
    for (const auto& entry : list.as_array()) {
      const auto& e = entry.as_object();
      EXPECT_EQ(e.at("group_name"), group) << json::serialize(e);
      EXPECT_GT(e.at("id").as_int64(), previousID) << "group " << group << " out of identifier order";
      previousID = e.at("id").as_int64();
      std::vector<std::string> keys;
      for (const auto& kv : e) keys.emplace_back(kv.key());
      // Compares names and order together, so an added, missing or moved field fails here.
      EXPECT_EQ(keys, (std::vector<std::string>{"id", "key", "value", "description", "group_name", "updated_at"}));
      ++count;
    }
  }
  EXPECT_EQ(groupNames, (std::vector<std::string>{"api", "feature", "site", "storage"}));
  EXPECT_EQ(count, 15u);

  auto site = CallApi(s, "GET", "/api/v1/admin/settings/site", admin);
  ASSERT_EQ(site.status, 200) << site.raw;
  std::vector<std::string> siteKeys;
  for (const auto& e : site.Data().as_array()) siteKeys.emplace_back(e.at("key").as_string());
  EXPECT_EQ(siteKeys,
            (std::vector<std::string>{"site_name", "site_description", "site_logo", "site_icp", "site_copyright"}));

  // An unknown group is no error: the answer is 200 with an empty array, not 404 and not null.
  auto none = CallApi(s, "GET", "/api/v1/admin/settings/nothing-here", admin);
  EXPECT_EQ(none.status, 200);
  ASSERT_TRUE(none.Data().is_array()) << none.raw;
  EXPECT_TRUE(none.Data().as_array().empty());
}

TEST_F(AdminSettings, UpdatesKeepOnlyKnownKeysAndTextValues) {
  // One request with its expected effect on the answer, the setting rows and the operation log.
  // The message is matched by its beginning because parameter errors continue with details that
  // are not fixed here.
  struct Case {
    const char* name;
    const char* path;
    const char* body;
    int status;
    const char* messagePrefix;
    std::map<std::string, std::string> changed;  // the only rows that may differ afterwards
    const char* logName;                         // nullptr: no operation-log entry
  };
  // An empty object or null succeeds and is logged although no row changes, whereas a body with
  // nothing but unknown keys is refused. One known key is enough: the unknown one beside it is
  // dropped silently. The group in the path does not restrict the keys, so the site route can
  // write api_rate_limit; it only changes the logged name to "settings:site". The cases share one
  // server, so values written by one remain for the next.
  const Case cases[] = {
      {"empty object", "/api/v1/admin/settings", "{}", 200, "设置已更新", {}, "settings"},
      {"null body", "/api/v1/admin/settings", "null", 200, "设置已更新", {}, "settings"},
      {"only unknown keys", "/api/v1/admin/settings", R"({"nope":"x"})", 400, "没有可更新的有效设置项", {}, nullptr},
      {"keys match case-sensitively", "/api/v1/admin/settings", R"({"SITE_NAME":"x"})", 400,
       "没有可更新的有效设置项", {}, nullptr},
      {"known key beside an unknown one", "/api/v1/admin/settings", R"({"site_name":"新站名","nope":"x"})", 200,
       "设置已更新", {{"site_name", "新站名"}}, "settings"},
      {"a number is not text", "/api/v1/admin/settings", R"({"max_file_size":5})", 400, "参数错误: ", {}, nullptr},
      {"a boolean is not text", "/api/v1/admin/settings", R"({"site_enabled":false})", 400, "参数错误: ", {},
       nullptr},
      {"values are stored unchecked", "/api/v1/admin/settings", R"({"max_file_size":"lots"})", 200, "设置已更新",
       {{"max_file_size", "lots"}}, "settings"},
      {"not an object", "/api/v1/admin/settings", "[1,2]", 400, "参数错误: ", {}, nullptr},
      {"not JSON", "/api/v1/admin/settings", "{site_name:", 400, "参数错误: ", {}, nullptr},
      {"the group route writes any group's keys", "/api/v1/admin/settings/site", R"({"api_rate_limit":"7"})", 200,
       "设置已更新", {{"api_rate_limit", "7"}}, "settings:site"},
      {"the group route keeps the rules", "/api/v1/admin/settings/api", R"({"nope":"x"})", 400,
       "没有可更新的有效设置项", {}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken anew for each case, since earlier cases have already changed rows and added log
    // entries.
    const auto before = Snapshot();
    const auto logsBefore = SettingsLogNames();
    auto a = CallJSON(s, "PUT", c.path, admin, c.body);
    EXPECT_EQ(a.status, c.status) << a.raw;
    EXPECT_TRUE(a.Message().starts_with(c.messagePrefix)) << a.Message();

    const auto after = Snapshot();
    // An unknown key must not add a row, and no update may remove one.
    ASSERT_EQ(after.size(), before.size());
    for (const auto& [key, row] : after) {
      auto changed = c.changed.find(key);
      if (changed == c.changed.end()) {
        // Compares value and update time together, so rewriting a row with its old value would
        // also show, provided the stored time differs. For a row meant to change only the value is
        // compared, as its new time is not known beforehand.
        EXPECT_EQ(row, before.at(key)) << key << " was touched";
      } else {
        EXPECT_EQ(row.first, changed->second) << key;
      }
    }

    auto logs = SettingsLogNames();
    if (c.logName) {
      // Fatal on purpose: back() below needs at least one entry.
      ASSERT_EQ(logs.size(), logsBefore.size() + 1);
      EXPECT_EQ(logs.back(), c.logName);
    } else {
      EXPECT_EQ(logs.size(), logsBefore.size());
    }
  }
}

// Both settings are read back through the status route without credentials. The switch is stored
// as the text "false" and comes out there as a JSON boolean.
TEST_F(AdminSettings, AChangeShowsAtTheNextRequest) {
  auto a = CallJSON(s, "PUT", "/api/v1/admin/settings", admin, R"({"site_name":"改名以后","register_enabled":"false"})");
  ASSERT_EQ(a.status, 200) << a.raw;
  auto status = CallApi(s, "GET", "/api/v1/status");
  EXPECT_EQ(status.Data().at("site_name"), "改名以后");
  EXPECT_EQ(status.Data().at("register_enabled"), false);
}

TEST_F(AdminSettings, AFailedWriteChangesNothing) {
  // The second key in the transaction's order fails after the first has been written.
  ASSERT_TRUE(orm::Exec(db(),
                        "CREATE TRIGGER refuse BEFORE UPDATE ON system_settings WHEN NEW.`key` = 'site_name' "
                        "BEGIN SELECT RAISE(ABORT, 'refused by trigger'); END"));
  // Includes the update times, so the comparison after the request proves that the write of
  // register_enabled was rolled back completely and not merely overwritten with its old value.
  const auto before = Snapshot();
  auto a = CallJSON(s, "PUT", "/api/v1/admin/settings", admin, R"({"register_enabled":"false","site_name":"x"})");
  EXPECT_EQ(a.status, 400) << a.raw;
  EXPECT_EQ(a.Code(), 1);
  EXPECT_NE(a.Message().find("refused by trigger"), std::string::npos) << a.Message();
  EXPECT_EQ(Snapshot(), before);
  // The refused request must leave no operation-log entry either.
  EXPECT_TRUE(SettingsLogNames().empty());
}

// Every settings, log and backup route with the permission it needs: an ordinary user has none of them; an
// administrator of the "admin" role has all but the editing of settings (which backups need too).
TEST(AdminSystemRoutes, PermissionCodes) {
  TestServer s;
  const std::uint64_t plainID = RegisterUser(s, "plainuser");
  const std::uint64_t helperID = RegisterUser(s, "helper");
  ASSERT_NE(plainID, 0u);
  ASSERT_NE(helperID, 0u);
  // The role is changed in the table before the helper logs in below, so the login already sees
  // the "admin" role.
  ASSERT_TRUE(orm::Exec(*s.app().db, "UPDATE users SET role_id = (SELECT id FROM roles WHERE code = 'admin') WHERE id = ?",
                        {helperID}));
  const Headers plain = BearerOf(s, "plainuser");
  const Headers helper = BearerOf(s, "helper");

  struct Route {
    const char* method;
    const char* path;
    bool adminRoleMay;
  };
  // The flag is the expectation for the helper; the plain user is refused on each route. Both
  // backup creation and the two PUT routes are closed to the helper, while listing backups is
  // open.
  const Route routes[] = {
      {"GET", "/api/v1/admin/settings", true},
      {"PUT", "/api/v1/admin/settings", false},
      {"GET", "/api/v1/admin/settings/site", true},
      {"PUT", "/api/v1/admin/settings/site", false},
      {"GET", "/api/v1/admin/logs/operation", true},
      {"GET", "/api/v1/admin/logs/operation/1", true},
      {"GET", "/api/v1/admin/logs/system", true},
      {"GET", "/api/v1/admin/logs/system/1", true},
      {"DELETE", "/api/v1/admin/logs/cleanup?days=3650", true},
      {"POST", "/api/v1/admin/backup", false},
      {"GET", "/api/v1/admin/backups", true},
  };
  for (const auto& r : routes) {
    SCOPED_TRACE(std::string(r.method) + " " + r.path);
    auto refused = CallJSON(s, r.method, r.path, plain, "{}");
    EXPECT_EQ(refused.status, 403) << refused.raw;
    EXPECT_EQ(refused.Code(), 403);

    auto a = CallJSON(s, r.method, r.path, helper, "{}");
    if (r.adminRoleMay) {
      // Only a refusal is ruled out, not success required: a log entry with id 1, for instance,
      // need not exist, and 404 there still proves that the permission guard let the request
      // through.
      EXPECT_NE(a.status, 403) << a.raw;
    } else {
      EXPECT_EQ(a.status, 403) << a.raw;
    }
  }
}

}  // namespace
