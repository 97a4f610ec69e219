// Browsing and purging the operation log and the system log through the assembled server. Entries are
// written with known fields and then aged by rewriting their stored time in SQL.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "repository/orm.hpp"
#include "service/system_log.hpp"
#include "support/api_client.hpp"
#include "support/services_access.hpp"

using namespace corvessa;
using namespace corvessa::config;
using namespace corvessa::repository;
using namespace corvessa::service;
using namespace corvessa::app;
using namespace corvessa::testutil;
namespace json = boost::json;

namespace {

// Steps back in whole days of 86400 seconds, so 10 days is 864000 seconds earlier. The result goes
// through FormatStored so that the aged value has the text form used for stored times. The cast
// makes the product 64 bits wide before it is subtracted.
std::string StoredDaysAgo(int days) {
  Time t = Now();
  t.sec -= std::int64_t(days) * 86400;
  return FormatStored(t);
}

// Gives the ids in answer order, so comparing the vectors also checks the sorting. An answer whose
// data is no object yields an empty vector, which equals an expected empty page. ExpectPage
// therefore checks the status separately.
std::vector<std::uint64_t> IDs(const ApiAnswer& a) {
  std::vector<std::uint64_t> ids;
  const auto* data = a.Data().if_object();
  if (!data) return ids;
  for (const auto& e : data->at("list").as_array()) ids.push_back(e.at("id").to_number<std::uint64_t>());
  return ids;
}

// Fixture with a server of its own for each test. Rows go straight into the database through
// AddOpLog and AddSysLog, Age moves them into the past, and ExpectPage reads them back over HTTP
// as the administrator. The tests rely on SetUp having emptied both logs, since they compare
// complete lists and totals.
class AdminLogs : public ::testing::Test {
 protected:
  TestServer s;
  // Must stay below s: members are initialised in declaration order, and obtaining the header
  // needs the finished server.
  Headers admin = AdminBearer(s);

  Database& db() { return *s.app().db; }

  void SetUp() override {
    // Start from empty logs: what start-up and the administrator's login wrote would blur the counts.
    ASSERT_TRUE(s.SystemLogIdle(std::chrono::seconds(5)));
    // Runs only after the wait for the system log, because an entry still on its way could
    // otherwise land after the deletion and be counted.
    ASSERT_TRUE(orm::Exec(db(), "DELETE FROM operation_logs"));
    ASSERT_TRUE(orm::Exec(db(), "DELETE FROM system_logs"));
  }

  // Creates the entry through the repository, then ages it. The id is read from e after Create has
  // filled it in, so Age and the caller both depend on that call having succeeded. A userID of
  // nullopt stands for an entry without a known user.
  std::uint64_t AddOpLog(std::optional<std::uint64_t> userID, const std::string& username, const std::string& action,
                         int status, int daysAgo) {
    OperationLog e;
    e.UserID = userID;
    e.Username = username;
    e.Action = action;
    e.ResourceType = "user";
    e.Status = static_cast<std::int8_t>(status);
    EXPECT_TRUE(testutil::Stores(*s.app().services).opLogRepo->Create(e));
    Age("operation_logs", e.ID, daysAgo);
    return e.ID;
  }

  // Inserts the row directly instead of going through the system log service, so it is present
  // when the call returns and no idle wait is needed between seeding and reading.
  std::uint64_t AddSysLog(const std::string& level, const std::string& module, int daysAgo) {
    SystemLog e;
    e.Level = level;
    e.Module = module;
    e.Message = "m";
    EXPECT_TRUE(orm::Insert(db(), e));
    Age("system_logs", e.ID, daysAgo);
    return e.ID;
  }

  // The table name is joined into the statement because a placeholder can only stand for a value,
  // so pass a fixed name. A failed ASSERT here leaves Age alone; the calling helper goes on and
  // still returns the id.
  void Age(const std::string& table, std::uint64_t id, int daysAgo) {
    // Age 0 keeps the time the insert gave the row.
    if (daysAgo == 0) return;
    ASSERT_TRUE(orm::Exec(db(), "UPDATE " + table + " SET created_at = ? WHERE id = ?", {StoredDaysAgo(daysAgo), id}));
  }

  // A failed query gives -1, which no expected count equals, so it cannot pass for an empty table.
  std::int64_t Count(const std::string& sql) { return orm::ScalarInt(db(), sql).value_or(-1); }

  // Lists and checks the entries (by id, in order) and the total; gives the answer for further checks.
  ApiAnswer ExpectPage(const std::string& target, const std::vector<std::uint64_t>& ids, std::int64_t total) {
    // Names the request in each failure reported below. The checks are EXPECT rather than ASSERT
    // because a function that returns a value cannot use the fatal form.
    SCOPED_TRACE(target);
    auto a = CallApi(s, "GET", target, admin);
    EXPECT_EQ(a.status, 200) << a.raw;
    EXPECT_EQ(IDs(a), ids);
    if (a.Data().is_object()) {
      EXPECT_EQ(a.Data().at("total"), total);
    }
    return a;
  }
};

TEST_F(AdminLogs, OperationLogFiltersAndPaging) {
  const auto r1 = AddOpLog(1, "admin", "login", 1, 0);
  const auto r2 = AddOpLog(2, "carol", "create", 0, 1);
  const auto r3 = AddOpLog(2, "carol", "update", 1, 10);
  const auto r4 = AddOpLog(std::nullopt, "", "login", 0, 40);
  // Newest id first, not newest time first: r4 was inserted last but aged 40 days, and it still
  // leads the list.
  const std::vector<std::uint64_t> all{r4, r3, r2, r1};

  struct Case {
    const char* query;
    std::vector<std::uint64_t> ids;
    std::int64_t total, page, pageSize;
  };
  // Unusable filter values mean no filter: user_id 0 or abc, and days 0, -3 or abc, list all four.
  // Status 0 is a real filter and finds r4 and r2. With days=7 the ages 0 and 1 remain, while 10
  // and 40 drop out. Page 2 of size 2 skips r4 and r3. Page 9 is empty but still reports a total
  // of 4, and page 0 with size 500 is answered as page 1 with size 20.
  const Case cases[] = {
      {"", all, 4, 1, 20},
      {"?username=adm", {r1}, 1, 1, 20},
      {"?user_id=2", {r3, r2}, 2, 1, 20},
      {"?user_id=0", all, 4, 1, 20},
      {"?user_id=abc", all, 4, 1, 20},
      {"?action=login", {r4, r1}, 2, 1, 20},
      {"?status=0", {r4, r2}, 2, 1, 20},
      {"?status=1&action=update", {r3}, 1, 1, 20},
      {"?days=7", {r2, r1}, 2, 1, 20},
      {"?days=0", all, 4, 1, 20},
      {"?days=-3", all, 4, 1, 20},
      {"?days=abc", all, 4, 1, 20},
      {"?days=99999999999999", all, 4, 1, 20},
      {"?page=2&page_size=2", {r2, r1}, 4, 2, 2},
      {"?page=9&page_size=2", {}, 4, 9, 2},
      {"?page=0&page_size=500", all, 4, 1, 20},
  };
  for (const auto& c : cases) {
    auto a = ExpectPage(std::string("/api/v1/admin/logs/operation") + c.query, c.ids, c.total);
    // Stops before the lookups below, which would throw on an answer without a data object.
    ASSERT_TRUE(a.Data().is_object()) << a.raw;
    EXPECT_EQ(a.Data().at("page"), c.page) << c.query;
    EXPECT_EQ(a.Data().at("page_size"), c.pageSize) << c.query;
  }
}

TEST_F(AdminLogs, SystemLogFiltersAndPaging) {
  const auto r1 = AddSysLog("info", "auth", 0);
  const auto r2 = AddSysLog("error", "storage", 3);
  const auto r3 = AddSysLog("warn", "storage", 20);

  struct Case {
    const char* query;
    std::vector<std::uint64_t> ids;
    std::int64_t total;
  };
  // Filters combine, so module storage with level info finds nothing although each matches rows
  // alone. The total counts matches before paging: page 2 of size 1 holds just r2, yet the total
  // stays 3.
  const Case cases[] = {
      {"", {r3, r2, r1}, 3},
      {"?level=error", {r2}, 1},
      {"?module=storage", {r3, r2}, 2},
      {"?module=storage&level=info", {}, 0},
      {"?days=7", {r2, r1}, 2},
      {"?days=-1", {r3, r2, r1}, 3},
      {"?page=2&page_size=1", {r2}, 3},
  };
  for (const auto& c : cases) ExpectPage(std::string("/api/v1/admin/logs/system") + c.query, c.ids, c.total);
}

TEST_F(AdminLogs, SingleEntries) {
  const auto op = AddOpLog(7, "dora", "delete", 1, 0);
  const auto sys = AddSysLog("warn", "webhook", 0);

  auto found = CallApi(s, "GET", "/api/v1/admin/logs/operation/" + std::to_string(op), admin);
  ASSERT_EQ(found.status, 200) << found.raw;
  EXPECT_EQ(found.Data().at("username"), "dora");
  EXPECT_EQ(found.Data().at("user_id"), 7);
  found = CallApi(s, "GET", "/api/v1/admin/logs/system/" + std::to_string(sys), admin);
  ASSERT_EQ(found.status, 200) << found.raw;
  EXPECT_EQ(found.Data().at("module"), "webhook");

  struct Case {
    std::string path;
    int status;
    const char* message;
  };
  // The sum op + sys + 1 is larger than either id, so it cannot hit the system entry made above;
  // ids 1 and 1 give 3. The last path holds 2 to the power 64, one more than an unsigned 64-bit id
  // can store, and is refused as malformed rather than looked up.
  const Case cases[] = {
      {"/api/v1/admin/logs/operation/999999", 404, "日志不存在"},
      {"/api/v1/admin/logs/system/999999", 404, "日志不存在"},
      // An operation-log identifier is no system-log identifier.
      {"/api/v1/admin/logs/system/" + std::to_string(op + sys + 1), 404, "日志不存在"},
      {"/api/v1/admin/logs/operation/abc", 400, "无效的资源ID"},
      {"/api/v1/admin/logs/system/0", 400, "无效的资源ID"},
      {"/api/v1/admin/logs/system/-1", 400, "无效的资源ID"},
      {"/api/v1/admin/logs/operation/18446744073709551616", 400, "无效的资源ID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto a = CallApi(s, "GET", c.path, admin);
    EXPECT_EQ(a.status, c.status) << a.raw;
    // The body code follows the HTTP status for a missing entry, but is 1 for a malformed id.
    EXPECT_EQ(a.Code(), c.status == 404 ? 404 : 1);
    EXPECT_EQ(a.Message(), c.message);
  }
}

TEST_F(AdminLogs, CleanupDaysAndWhatItLeaves) {
  struct Case {
    const char* query;
    std::int64_t answeredDays;  // what the answer reports: the value as sent
    std::int64_t usedDays;      // what the system-log note reports
    std::int64_t deleted;       // from each log, of the entries aged 0, 10, 31 and 45 days
  };
  // A limit of 30 days removes the entries aged 31 and 45, a limit of 7 also the one aged 10, and
  // a limit of 40 just the one aged 45. Zero and negative values are echoed in the answer while 30
  // is applied; text that is no number gives 30 in both places.
  const Case cases[] = {
      {"", 30, 30, 2},
      {"?days=0", 0, 30, 2},
      {"?days=-5", -5, 30, 2},
      {"?days=abc", 30, 30, 2},
      {"?days=99999999999999999999", 30, 30, 2},  // beyond 64 bits: not a number
      {"?days=7", 7, 7, 3},
      {"?days=40", 40, 40, 1},
      {"?days=99999999999999", 99999999999999, 99999999999999, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    // The previous case's clean-up left a note in the system log. It has to be written before the
    // tables are emptied, or it would count towards this case.
    ASSERT_TRUE(s.SystemLogIdle(std::chrono::seconds(5)));
    ASSERT_TRUE(orm::Exec(db(), "DELETE FROM operation_logs"));
    ASSERT_TRUE(orm::Exec(db(), "DELETE FROM system_logs"));
    for (int age : {0, 10, 31, 45}) {
      AddOpLog(1, "admin", "login", 1, age);
      AddSysLog("info", "auth", age);
    }

    auto a = CallApi(s, "DELETE", std::string("/api/v1/admin/logs/cleanup") + c.query, admin);
    ASSERT_EQ(a.status, 200) << a.raw;
    // Comparing the serialised text fixes the order of the fields and rules out additional ones,
    // which single lookups would not.
    EXPECT_EQ(json::serialize(a.Data()),
              json::serialize(json::object{{"days", c.answeredDays},
                                           {"operation_logs_deleted", c.deleted},
                                           {"system_logs_deleted", c.deleted}}));
    // The note about the clean-up may still be on its way when the answer arrives, so wait before
    // counting rows.
    ASSERT_TRUE(s.SystemLogIdle(std::chrono::seconds(5)));

    // The four seeded entries less the deleted ones, plus the clean-up's own trace in each log.
    EXPECT_EQ(Count("SELECT count(*) FROM operation_logs"), 4 - c.deleted + 1);
    EXPECT_EQ(Count("SELECT count(*) FROM system_logs"), 4 - c.deleted + 1);
    // Seeded entries have no resource name, so this condition picks out the clean-up's own entry.
    auto trace = orm::First<OperationLog>(db(), "resource_name = 'logs'", {});
    ASSERT_TRUE(trace.has_value());
    EXPECT_EQ(trace->Action, "delete");
    EXPECT_EQ(trace->ResourceType, "system");
    EXPECT_EQ(trace->Status, 1);
    auto note = orm::First<SystemLog>(db(), "module = 'system'", {});
    ASSERT_TRUE(note.has_value());
    EXPECT_EQ(note->Level, "info");
    // The note carries the limit applied, not the one sent: for days=-5 it says 30 although the
    // answer says -5.
    EXPECT_EQ(note->Message, "清理" + std::to_string(c.usedDays) + "天前日志：操作日志" + std::to_string(c.deleted) +
                                 "条，系统日志" + std::to_string(c.deleted) + "条");
  }
}

TEST_F(AdminLogs, CleanupFailures) {
  struct Case {
    const char* name;
    const char* trigger;  // makes one of the two deletions fail
    std::int64_t opLeft, sysLeft;
    const char* note;  // expected system-log note; nullptr for none
  };
  // The expected rows show the order of work. When the operation log refuses, nothing is deleted
  // from either log and no note appears. When the system log refuses, the operation entry aged 45
  // days is already gone, leaving 1, and the note reports 1 and 0.
  const Case cases[] = {
      {"operation log refuses", "CREATE TRIGGER refuse BEFORE DELETE ON operation_logs BEGIN SELECT RAISE(ABORT, 'refused'); END",
       2, 2, nullptr},
      {"system log refuses", "CREATE TRIGGER refuse BEFORE DELETE ON system_logs BEGIN SELECT RAISE(ABORT, 'refused'); END",
       1, 2, "清理30天前日志：操作日志1条，系统日志0条"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(s.SystemLogIdle(std::chrono::seconds(5)));
    // Must come before the deletions, because the trigger left by the previous case would refuse
    // them too. For the same reason the new trigger is created only after emptying and seeding.
    ASSERT_TRUE(orm::Exec(db(), "DROP TRIGGER IF EXISTS refuse"));
    ASSERT_TRUE(orm::Exec(db(), "DELETE FROM operation_logs"));
    ASSERT_TRUE(orm::Exec(db(), "DELETE FROM system_logs"));
    for (int age : {0, 45}) {
      AddOpLog(1, "admin", "login", 1, age);
      AddSysLog("info", "auth", age);
    }
    ASSERT_TRUE(orm::Exec(db(), c.trigger));

    auto a = CallApi(s, "DELETE", "/api/v1/admin/logs/cleanup", admin);
    EXPECT_EQ(a.status, 500) << a.raw;
    EXPECT_EQ(a.Code(), 500);
    EXPECT_NE(a.Message().find("refused"), std::string::npos) << a.Message();
    ASSERT_TRUE(s.SystemLogIdle(std::chrono::seconds(5)));

    EXPECT_EQ(Count("SELECT count(*) FROM operation_logs"), c.opLeft);  // no clean-up entry
    auto note = orm::First<SystemLog>(db(), "module = 'system'", {});
    if (c.note) {
      ASSERT_TRUE(note.has_value());
      EXPECT_EQ(note->Message, c.note);
    } else {
      EXPECT_FALSE(note.has_value());
    }
    // Counting module 'auth' alone leaves the clean-up's note out, so the number covers just the
    // two seeded rows.
    EXPECT_EQ(Count("SELECT count(*) FROM system_logs WHERE module = 'auth'"), c.sysLeft);
  }
}

}  // namespace
