/*
 * Checks the record layer against SQLite files in a temporary directory: inserting with defaults,
 * looking up, failing queries, rolling back and refusing a foreign file. Two tests build a
 * one-table schema through SettingsDB; the third opens a text file directly. Errors are expected
 * as returned values, not exceptions.
 */
#include <gtest/gtest.h>

#include "repository/orm.hpp"
#include "support/temp_dir.hpp"

using namespace corvessa;
using namespace corvessa::repository;

namespace {

std::shared_ptr<Database> SettingsDB(const testutil::TempDir& dir) {
  auto db = Database::Open(dir / "t.db");
  EXPECT_TRUE(db.has_value());
  EXPECT_TRUE((*db)->Write([](Conn& c) -> Status {
    c.ExecRaw(
        "CREATE TABLE system_settings (id integer PRIMARY KEY AUTOINCREMENT, key text NOT NULL, value text, "
        "description text, group_name text DEFAULT \"general\", updated_at datetime)");
    return {};
  }));
  return *db;
}

}  // namespace

TEST(RecordLayer, InsertAppliesDefaultsAndReadsBack) {
  testutil::TempDir dir;
  auto db = SettingsDB(dir);
  // Insert works on s itself: the empty GroupName takes the column default, the zero UpdatedAt
  // becomes a real time, and the new id 1 is stored in the record.
  SystemSetting s{0, "site_name", "x", "d", "", {}};
  ASSERT_TRUE(orm::Insert(*db, s));
  EXPECT_EQ(s.ID, 1u);
  EXPECT_EQ(s.GroupName, "general");
  EXPECT_FALSE(s.UpdatedAt.IsZero());

  auto back = orm::First<SystemSetting>(*db, "`key` = ?", {"site_name"});
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->GroupName, "general");
  EXPECT_EQ(back->UpdatedAt, s.UpdatedAt);

  auto missing = orm::First<SystemSetting>(*db, "`key` = ?", {"nope"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().IsNotFound());
  EXPECT_EQ(missing.error().What(), "record not found");
}

TEST(RecordLayer, FailuresComeBackAsDatabaseErrors) {
  testutil::TempDir dir;
  auto db = SettingsDB(dir);
  auto r = orm::Find<SystemSetting>(*db, {"no_such_column = ?", {1}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::Database);

  // A transaction that fails leaves nothing behind.
  auto st = db->Write([](Conn& c) -> Status {
    // Insert and error share one transaction, so returning Err takes the row back and the count is
    // 0.
    SystemSetting s{0, "a", "1", "", "g", {}};
    orm::Insert(c, s);
    return Err("stop");
  });
  EXPECT_FALSE(st.has_value());
  EXPECT_EQ(*orm::Count<SystemSetting>(*db, "", {}), 0);
}

TEST(RecordLayer, NotADatabaseFileIsRefused) {
  testutil::TempDir dir;
  {
    std::FILE* f = std::fopen((dir / "junk.db").c_str(), "w");
    std::fputs("this is certainly not an SQLite database file, it is plain text padding padding padding", f);
    std::fclose(f);
  }
  // SQLite does not read a file's header when opening it, so Open has to access the content before
  // it returns.
  auto db = Database::Open(dir / "junk.db");
  ASSERT_FALSE(db.has_value());
  EXPECT_NE(db.error().What().find("not a database"), std::string::npos) << db.error().What();
}
