/*
 * Runs the settings, operation-log, system-log and webhook repositories against a freshly migrated
 * SQLite database in a temporary folder, one database per test. Rows reach the tables either
 * through the repositories or, where a test needs a chosen age or a switched-off row, by direct
 * SQL through orm. Expected ids rely on that fresh start: the first row of a table gets id 1 and
 * later ones count up in insertion order. Inserting, moving or reordering rows in a test therefore
 * changes the numbers expected further down.
 */
#include <gtest/gtest.h>

#include "repository/orm.hpp"
#include "repository/system.hpp"
#include "support/test_db.hpp"

using namespace corvessa;
using namespace corvessa::repository;

namespace {

// Inserts an operation-log row whose created_at text is given as stored.
void AddOpLog(Database& db, std::optional<std::uint64_t> user, const std::string& name, const std::string& action,
              int status, const std::string& createdAt) {
  // Writes past the repository so that created_at can be of any age. A missing user becomes SQL
  // NULL, not 0. The ASSERT below leaves only this helper, so a failed insert is recorded while
  // the calling test goes on.
  auto r = orm::Exec(db,
                     "INSERT INTO operation_logs (user_id, username, action, status, created_at) VALUES (?, ?, ?, ?, ?)",
                     {user ? Value(*user) : Value(nullptr), name, action, status, createdAt});
  ASSERT_TRUE(r.has_value()) << r.error().What();
}

// Moves the clock back by whole days of 86400 seconds and keeps the fraction and offset that Now()
// gave, so the text has the same form as a stored time.
std::string StoredDaysAgo(int days) {
  Time t = Now();
  t.sec -= std::int64_t(days) * 86400;
  return FormatStored(t);
}

std::vector<std::uint64_t> IDs(const std::vector<OperationLog>& rows) {
  std::vector<std::uint64_t> ids;
  for (const auto& r : rows) ids.push_back(r.ID);
  return ids;
}

}  // namespace

// Negative counts become 0 and large ones stop at 700000 days, about 1916 years. From today that
// still lands after year 0, within the range of SQLite's date(); past that range date() gives
// NULL, and a comparison with NULL matches no row.
TEST(SystemRepo, DayModifierIsPlainDecimalAndClamped) {
  EXPECT_EQ(DayModifier(0), "-0 day");
  EXPECT_EQ(DayModifier(30), "-30 day");
  EXPECT_EQ(DayModifier(700000), "-700000 day");
  EXPECT_EQ(DayModifier(999999999999), "-700000 day");
  EXPECT_EQ(DayModifier(5000000000000), "-700000 day");
  EXPECT_EQ(DayModifier(-4), "-0 day");
}

// The same oversized number serves both directions: as a list window it must let the 1970 row in,
// and as a deletion cutoff it must lie before that row, so nothing is removed.
TEST(SystemRepo, AHugeDayWindowCoversEverything) {
  testutil::TempDir dir;
  auto db = testutil::OpenMigrated(dir);
  OpLogRepo repo(db);
  AddOpLog(*db, 1, "a", "login", 1, StoredDaysAgo(0));
  AddOpLog(*db, 1, "a", "login", 1, "1970-01-01 00:00:00+00:00");
  OpLogFilter f;
  f.Days = 999999999999;
  EXPECT_EQ(repo.List(f)->total, 2);
  EXPECT_EQ(*repo.DeleteBefore(999999999999), 0);
}

// No setting is added here, so the 15 rows come with the database that OpenMigrated(dir, true)
// returns. A change to those rows changes the counts and positions below.
TEST(SystemRepo, SettingsReadAndWrite) {
  testutil::TempDir dir;
  auto db = testutil::OpenMigrated(dir, true);
  SettingRepo repo(db);

  auto all = repo.GetAll();
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 15u);
  // group_name ASC, id ASC: api, feature, site, storage.
  EXPECT_EQ(all->front().Key, "api_rate_limit");
  // A position in the middle pins the order across groups, which the first and last rows alone
  // would not.
  EXPECT_EQ((*all)[6].Key, "site_name");
  EXPECT_EQ(all->back().Key, "allowed_file_types");

  EXPECT_EQ(repo.GetByGroup("feature")->size(), 3u);
  // An unknown group is a success with an empty list, whereas an unknown key in GetValue is a
  // NotFound error.
  auto none = repo.GetByGroup("nope");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  // A setting that exists with an empty value must stay distinct from one that does not exist.
  auto icp = repo.GetValue("site_icp");
  ASSERT_TRUE(icp.has_value());
  EXPECT_EQ(*icp, "");
  auto missing = repo.GetValue("no_such_key");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().IsNotFound());

  const auto before = *orm::First<SystemSetting>(*db, "`key` = ?", {"site_name"});
  // A key without a row is passed over: the call succeeds, the known key is written and no new row
  // appears.
  ASSERT_TRUE(repo.UpdateValues({{"site_name", "新名字"}, {"unknown_key", "x"}}));
  EXPECT_EQ(*repo.GetValue("site_name"), "新名字");
  EXPECT_FALSE(repo.GetValue("unknown_key").has_value());
  EXPECT_GE(orm::First<SystemSetting>(*db, "`key` = ?", {"site_name"})->UpdatedAt, before.UpdatedAt);
}

TEST(SystemRepo, SettingsUpdateIsAllOrNothing) {
  testutil::TempDir dir;
  auto db = testutil::OpenMigrated(dir, true);
  SettingRepo repo(db);
  // A trigger makes the update of one key fail after another key has been written in the same call.
  ASSERT_TRUE(orm::Exec(*db,
                        "CREATE TRIGGER refuse BEFORE UPDATE ON system_settings WHEN NEW.`key` = 'site_name' "
                        "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  // The failed call must also undo its write to api_rate_limit, so the value reads 100 again and
  // not 5.
  auto st = repo.UpdateValues({{"api_rate_limit", "5"}, {"site_name", "x"}});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(*repo.GetValue("api_rate_limit"), "100");
}

TEST(SystemRepo, OperationLogFiltersOrderAndPaging) {
  testutil::TempDir dir;
  auto db = testutil::OpenMigrated(dir);
  OpLogRepo repo(db);

  // The trailing numbers are the ids the rows get. They run against the ages: id 5 is the oldest
  // entry at 40 days, so the expected lists show that the order is by id, descending, and not by
  // created_at.
  AddOpLog(*db, 1, "alice", "login", 1, StoredDaysAgo(0));    // 1
  AddOpLog(*db, 2, "a_b", "create", 0, StoredDaysAgo(1));     // 2
  AddOpLog(*db, 2, "axb", "create", 1, StoredDaysAgo(3));     // 3
  AddOpLog(*db, std::nullopt, "", "login", 0, StoredDaysAgo(20));  // 4
  AddOpLog(*db, 1, "ALICE", "delete", 1, StoredDaysAgo(40));  // 5

  // The total counts the rows that match the filter before paging, so it can exceed the number of
  // ids.
  struct Case {
    const char* name;
    OpLogFilter filter;
    std::vector<std::uint64_t> ids;
    std::int64_t total;
  };
  auto f = [](auto set) {
    OpLogFilter x;
    set(x);
    return x;
  };
  // Some cases traced: in "a_b" the underscore matches one arbitrary character, so "axb" is found
  // too. A window of 7 days keeps the rows aged 0, 1 and 3 days. Page 2 of size 2 skips ids 5 and
  // 4 and returns 3 and 2, with the total still 5. A status that is no number matches nothing
  // instead of dropping the filter.
  const Case cases[] = {
      {"no filter, newest first", {}, {5, 4, 3, 2, 1}, 5},
      {"user", f([](OpLogFilter& x) { x.UserID = 2; }), {3, 2}, 2},
      {"username LIKE keeps wildcards", f([](OpLogFilter& x) { x.Username = "a_b"; }), {3, 2}, 2},
      {"username LIKE ignores ASCII case", f([](OpLogFilter& x) { x.Username = "alice"; }), {5, 1}, 2},
      {"action", f([](OpLogFilter& x) { x.Action = "login"; }), {4, 1}, 2},
      {"status 0", f([](OpLogFilter& x) { x.Status = "0"; }), {4, 2}, 2},
      {"status not numeric", f([](OpLogFilter& x) { x.Status = "abc"; }), {}, 0},
      {"7 days", f([](OpLogFilter& x) { x.Days = 7; }), {3, 2, 1}, 3},
      {"0 days means no window", f([](OpLogFilter& x) { x.Days = 0; }), {5, 4, 3, 2, 1}, 5},
      {"negative days means no window", f([](OpLogFilter& x) { x.Days = -3; }), {5, 4, 3, 2, 1}, 5},
      {"combined", f([](OpLogFilter& x) { x.UserID = 1; x.Days = 30; }), {1}, 1},
      {"page 2 of 2", f([](OpLogFilter& x) { x.Page = 2; x.PageSize = 2; }), {3, 2}, 5},
      {"beyond the last page", f([](OpLogFilter& x) { x.Page = 9; x.PageSize = 2; }), {}, 5},
  };
  for (const auto& c : cases) {
    auto page = repo.List(c.filter);
    ASSERT_TRUE(page.has_value()) << c.name << ": " << page.error().What();
    EXPECT_EQ(IDs(page->list), c.ids) << c.name;
    EXPECT_EQ(page->total, c.total) << c.name;
  }

  // Row 4 was stored with a NULL user, which must come back as an empty optional and not as user
  // 0.
  auto one = repo.FindByID(4);
  ASSERT_TRUE(one.has_value());
  EXPECT_FALSE(one->UserID.has_value());
  EXPECT_TRUE(repo.FindByID(99).error().IsNotFound());
}

// Status 0 means a failed operation, so Create must not treat it as unset and put a default in its
// place. Create also writes the new id into its argument and fills in the creation time left empty
// here.
TEST(SystemRepo, OperationLogCreateKeepsFailedStatus) {
  testutil::TempDir dir;
  auto db = testutil::OpenMigrated(dir);
  OpLogRepo repo(db);
  OperationLog failed;
  failed.Action = "login";
  failed.Status = 0;
  ASSERT_TRUE(repo.Create(failed));
  EXPECT_EQ(repo.FindByID(failed.ID)->Status, 0);
  EXPECT_FALSE(repo.FindByID(failed.ID)->CreatedAt.IsZero());
}

TEST(SystemRepo, DeleteBeforeUsesTheDayWindow) {
  testutil::TempDir dir;
  auto db = testutil::OpenMigrated(dir);
  OpLogRepo ops(db);
  SysLogRepo sys(db);

  // An empty table gives a count of 0, not an error.
  EXPECT_EQ(*ops.DeleteBefore(30), 0);
  AddOpLog(*db, 1, "a", "login", 1, StoredDaysAgo(0));
  AddOpLog(*db, 1, "a", "login", 1, StoredDaysAgo(29));
  AddOpLog(*db, 1, "a", "login", 1, StoredDaysAgo(32));
  AddOpLog(*db, 1, "a", "login", 1, StoredDaysAgo(400));
  // date('now', '-30 day') is a plain UTC date, so the cut falls at the start of a day. The ages
  // 29 and 32 stay clear of it, whatever the time of day or the local offset.
  const auto expected =
      *orm::ScalarInt(*db, "SELECT count(*) FROM operation_logs WHERE created_at < date('now', '-30 day')");
  EXPECT_EQ(expected, 2);
  EXPECT_EQ(*ops.DeleteBefore(30), expected);
  EXPECT_EQ(*orm::ScalarInt(*db, "SELECT count(*) FROM operation_logs"), 2);

  // Gives id 1 (today, info, storage), id 2 (10 days, error, storage) and id 3 (100 days, error,
  // auth). The 30-day window thus holds ids 1 and 2, with 2 in front because the higher id comes
  // first, and the deletion takes id 3 alone.
  for (int days : {0, 10, 100}) {
    SystemLog l;
    l.Level = days == 0 ? "info" : "error";
    l.Module = days == 100 ? "auth" : "storage";
    l.Message = "m";
    l.CreatedAt = Now();
    l.CreatedAt.sec -= std::int64_t(days) * 86400;
    ASSERT_TRUE(orm::Insert(*db, l));
  }
  SysLogFilter f;
  f.Level = "error";
  EXPECT_EQ(sys.List(f)->total, 2);
  f.Module = "auth";
  EXPECT_EQ(sys.List(f)->total, 1);
  SysLogFilter recent;
  recent.Days = 30;
  EXPECT_EQ(sys.List(recent)->total, 2);
  EXPECT_EQ(sys.List(recent)->list.front().ID, 2u);
  EXPECT_EQ(*sys.DeleteBefore(30), 1);
  EXPECT_TRUE(sys.FindByID(3).error().IsNotFound());
}

TEST(SystemRepo, Webhooks) {
  testutil::TempDir dir;
  auto db = testutil::OpenMigrated(dir);
  WebhookRepo repo(db);

  auto make = [&](std::uint64_t user, std::optional<std::uint64_t> project, std::int8_t status) {
    Webhook w;
    w.UserID = user;
    w.ProjectID = project;
    w.URL = "http://example.test/" + std::to_string(user);
    w.Events = "file.upload";
    w.Status = status;
    EXPECT_TRUE(repo.Create(w));
    return w;
  };
  const auto a = make(1, std::nullopt, 1);  // every project
  const auto b = make(1, 0, 1);             // every project
  const auto c = make(1, 5, 1);
  const auto d = make(1, 6, 1);
  const auto e = make(1, 5, 1);
  // The row is created active and switched off afterwards, so it differs from c only in its
  // status.
  ASSERT_TRUE(orm::Exec(*db, "UPDATE webhooks SET status = 0 WHERE id = ?", {e.ID}));
  make(2, 5, 1);

  // For user 1 and project 5, a and b match because NULL and 0 stand for every project, and c by
  // its own project. Left out are d for project 6, e for its status, and the hook of user 2.
  auto active = repo.ListActive(1, 5);
  ASSERT_TRUE(active.has_value());
  std::vector<std::uint64_t> ids;
  for (const auto& w : *active) ids.push_back(w.ID);
  // Sorted because the order of ListActive is not part of what is checked.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{a.ID, b.ID, c.ID}));
  (void)d;

  // The user's own list includes the switched-off hook, newest first.
  auto mine = repo.ListByUser(1);
  ASSERT_EQ(mine->size(), 5u);
  EXPECT_EQ(mine->front().ID, e.ID);

  // Another user's id deletes nothing and is no error.
  EXPECT_TRUE(repo.Delete(a.ID, 2));
  EXPECT_TRUE(repo.FindByID(a.ID).has_value());
  EXPECT_TRUE(repo.Delete(a.ID, 1));
  EXPECT_TRUE(repo.FindByID(a.ID).error().IsNotFound());

  // Touch writes the database clock (UTC, no fraction) and nothing else.
  auto before = *repo.FindByID(c.ID);
  ASSERT_TRUE(repo.Touch(c.ID));
  auto after = *repo.FindByID(c.ID);
  ASSERT_TRUE(after.LastTriggeredAt.has_value());
  EXPECT_EQ(after.LastTriggeredAt->offset, 0);
  EXPECT_EQ(after.LastTriggeredAt->nsec, 0);
  // Leaves five seconds for the time between the database's clock reading and this one.
  EXPECT_LE(std::abs(after.LastTriggeredAt->sec - Now().sec), 5);
  EXPECT_EQ(after.CreatedAt, before.CreatedAt);
  EXPECT_EQ(after.URL, before.URL);

  // Update writes the whole row, zero values included.
  after.ProjectID.reset();
  after.Secret = "";
  after.Status = 0;
  ASSERT_TRUE(repo.Update(after));
  // Reads the row again, since only the stored state shows that the emptied project was written as
  // NULL and not skipped.
  auto saved = *repo.FindByID(c.ID);
  EXPECT_FALSE(saved.ProjectID.has_value());
  EXPECT_EQ(saved.Status, 0);
}
