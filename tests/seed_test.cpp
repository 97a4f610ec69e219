/*
 * Runs SeedData against throwaway databases and checks the rows it leaves behind. Passing true to
 * OpenMigrated yields a database that is already filled; the failure tests pass false, damage a
 * table first and then call SeedData themselves. Together the tests fix three rules: a repeated
 * run adds what is missing without overwriting changed values, a failed settings insert ends the
 * run with an error, and a failed grant is only logged.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "repository/orm.hpp"
#include "repository/seed.hpp"
#include "support/test_db.hpp"

using namespace corvessa;
using namespace corvessa::repository;

namespace {

// A failed query is recorded but does not stop the test; the -1 returned then cannot equal a row
// count, so the caller's comparison fails as well.
std::int64_t Scalar(Database& db, const std::string& sql, std::vector<Value> args = {}) {
  auto r = orm::ScalarInt(db, sql, args);
  EXPECT_TRUE(r.has_value());
  return r.value_or(-1);
}

// Looks the role up by code rather than id, so the count stays right for a role that was deleted
// and created again under another id.
std::int64_t GrantCount(Database& db, const std::string& roleCode) {
  return Scalar(db,
                "SELECT count(*) FROM role_permissions rp JOIN roles r ON r.id = rp.role_id WHERE r.code = ?",
                {roleCode});
}

}  // namespace

TEST(Seed, NewDatabaseGetsRolesPermissionsGrantsAndSettings) {
  testutil::TempDir dir;
  auto db = testutil::OpenMigrated(dir, true);

  // Sorted by id, so that the position in the result can be compared with the id: index 0 must
  // hold id 1.
  auto roles = orm::Find<Role>(*db, {"", {}, "id"});
  ASSERT_TRUE(roles.has_value());
  ASSERT_EQ(roles->size(), 3u);
  const char* codes[] = {"super_admin", "admin", "user"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*roles)[i].ID, i + 1);
    EXPECT_EQ((*roles)[i].Code, codes[i]);
    EXPECT_TRUE((*roles)[i].IsSystem);
    EXPECT_EQ((*roles)[i].Status, 1);
  }
  EXPECT_EQ((*roles)[0].Name, "超级管理员");

  auto perms = orm::Find<Permission>(*db, {"", {}, "id"});
  ASSERT_EQ(perms->size(), 21u);
  EXPECT_EQ(perms->front().Code, "user:list");
  EXPECT_EQ(perms->back().ID, 21u);
  EXPECT_EQ(perms->back().Code, "system:logs:cleanup");

  // 47 is 21 + 18 + 8, so the three counts below leave no grant that belongs to another role.
  EXPECT_EQ(Scalar(*db, "SELECT count(*) FROM role_permissions"), 47);
  EXPECT_EQ(GrantCount(*db, "super_admin"), 21);
  // The 21 permissions less the three codes checked further down.
  EXPECT_EQ(GrantCount(*db, "admin"), 18);
  EXPECT_EQ(GrantCount(*db, "user"), 8);
  // The three codes admin never receives.
  EXPECT_EQ(Scalar(*db,
                   "SELECT count(*) FROM role_permissions rp JOIN permissions p ON p.id = rp.permission_id "
                   "WHERE rp.role_id = 2 AND p.code IN ('user:delete','user:assign_role','system:settings:edit')"),
            0);

  auto settings = orm::Find<SystemSetting>(*db, {"", {}, "id"});
  ASSERT_EQ(settings->size(), 15u);
  // The ids run from 1 without a gap, which the fixed indexes below rely on.
  for (std::size_t i = 0; i < settings->size(); ++i) EXPECT_EQ((*settings)[i].ID, i + 1);
  EXPECT_EQ((*settings)[4].Key, "site_copyright");
  EXPECT_EQ((*settings)[4].Value, "Copyright © Corvessa");
  EXPECT_EQ((*settings)[4].Description, "版权信息");
  EXPECT_EQ((*settings)[4].GroupName, "site");
  EXPECT_EQ((*settings)[3].Key, "site_icp");
  EXPECT_EQ((*settings)[3].Value, "");
  EXPECT_EQ((*settings)[8].Value, "10737418240");
  EXPECT_EQ((*settings)[14].Key, "webhook_enabled");
  EXPECT_FALSE((*settings)[0].UpdatedAt.IsZero());
}

TEST(Seed, SecondRunAddsOnlyWhatIsMissingAndKeepsChanges) {
  testutil::TempDir dir;
  auto db = testutil::OpenMigrated(dir, true);

  // An administrator's changes: a renamed role, a changed setting, a removed default grant, an extra grant,
  // a deleted setting and a deleted built-in role.
  ASSERT_TRUE(orm::Exec(*db, "UPDATE roles SET name = '访客' WHERE code = 'user'"));
  ASSERT_TRUE(orm::Exec(*db, "UPDATE system_settings SET value = 'Mine' WHERE `key` = 'site_name'"));
  ASSERT_TRUE(orm::Exec(*db,
                        "DELETE FROM role_permissions WHERE role_id = 3 AND permission_id = "
                        "(SELECT id FROM permissions WHERE code = 'file:delete')"));
  // Role 3 is "user" and permission 1 is "user:list", a grant this role does not have by default.
  ASSERT_TRUE(orm::Exec(*db, "INSERT INTO role_permissions (role_id, permission_id) VALUES (3, 1)"));
  ASSERT_TRUE(orm::Exec(*db, "DELETE FROM system_settings WHERE `key` = 'api_rate_limit'"));
  // The grants go before the role itself, so that no link row is left pointing at a deleted role.
  ASSERT_TRUE(orm::Exec(*db, "DELETE FROM role_permissions WHERE role_id = 2"));
  ASSERT_TRUE(orm::Exec(*db, "DELETE FROM roles WHERE code = 'admin'"));

  ASSERT_TRUE(SeedData(*db));

  EXPECT_EQ(Scalar(*db, "SELECT count(*) FROM roles"), 3);
  EXPECT_EQ(Scalar(*db, "SELECT count(*) FROM permissions"), 21);
  auto user = orm::First<Role>(*db, "code = ?", {"user"});
  // Seeding finds an existing role by its code and leaves the other columns alone.
  EXPECT_EQ(user->Name, "访客");
  auto admin = orm::First<Role>(*db, "code = ?", {"admin"});
  // Ids 1 to 3 were handed out by the first run and 3 is still in use, so the next one is 4.
  EXPECT_EQ(admin->ID, 4u) << "a re-created role gets a new id";
  EXPECT_EQ(GrantCount(*db, "admin"), 18);
  // 8 default grants, less the removed one, plus the extra one makes 8 before the second run;
  // putting the default back gives 9.
  EXPECT_EQ(GrantCount(*db, "user"), 9) << "the removed grant is back and the extra one stays";
  EXPECT_EQ(Scalar(*db, "SELECT count(*) FROM system_settings"), 15);
  auto siteName = orm::First<SystemSetting>(*db, "`key` = ?", {"site_name"});
  EXPECT_EQ(siteName->Value, "Mine");
  auto rate = orm::First<SystemSetting>(*db, "`key` = ?", {"api_rate_limit"});
  EXPECT_EQ(rate->Value, "100");
  // The same as for the role: the first run used ids 1 to 15, so the restored setting follows with
  // 16, at its default value.
  EXPECT_EQ(rate->ID, 16u);

  // And a third run changes nothing at all.
  const auto rows = Scalar(*db, "SELECT (SELECT count(*) FROM roles) + (SELECT count(*) FROM permissions) + "
                                "(SELECT count(*) FROM role_permissions) + (SELECT count(*) FROM system_settings)");
  // The total to be kept is 3 roles + 21 permissions + 48 grants + 15 settings = 87.
  ASSERT_TRUE(SeedData(*db));
  EXPECT_EQ(Scalar(*db, "SELECT (SELECT count(*) FROM roles) + (SELECT count(*) FROM permissions) + "
                        "(SELECT count(*) FROM role_permissions) + (SELECT count(*) FROM system_settings)"),
            rows);
}

TEST(Seed, AnInsertFailureStopsSeeding) {
  testutil::TempDir dir;
  auto db = testutil::OpenMigrated(dir, false);
  // Roles are inserted before settings, so with this table gone the run fails after part of its
  // work is done.
  ASSERT_TRUE(orm::Exec(*db, "DROP TABLE system_settings"));
  auto st = SeedData(*db);
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().What().find("system_settings"), std::string::npos) << st.error().What();
  // What was inserted before the failure stays.
  EXPECT_EQ(Scalar(*db, "SELECT count(*) FROM roles"), 3);
}

TEST(Seed, AFailedGrantIsReportedOnStandardErrorAndSeedingGoesOn) {
  testutil::TempDir dir;
  auto db = testutil::OpenMigrated(dir, false);
  // Every grant insert fails, as it would on a damaged link table.
  ASSERT_TRUE(orm::Exec(*db, "DROP TABLE role_permissions"));
  // CHECK (0) rejects every row, while the table and both columns exist. The inserts thus fail on
  // the constraint, the text expected at the end, and not on a missing table.
  ASSERT_TRUE(orm::Exec(*db, "CREATE TABLE role_permissions (role_id integer, permission_id integer CHECK (0))"));

  ::testing::internal::CaptureStderr();
  auto st = SeedData(*db);
  // Ends the capture before the first assertion that could leave the test, so later output is not
  // swallowed.
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(st.has_value()) << st.error().What();
  EXPECT_EQ(Scalar(*db, "SELECT count(*) FROM system_settings"), 15);

  std::size_t lines = 0;
  // Counts the occurrences of the message; moving pos on by one after a hit keeps find from
  // returning the same place again.
  for (std::size_t pos = 0; (pos = err.find("插入角色权限失败: ", pos)) != std::string::npos; ++pos) ++lines;
  // One line per default grant: a failure skips that grant only, not the ones after it.
  EXPECT_EQ(lines, 47u);
  EXPECT_THAT(err, ::testing::ContainsRegex(
                       "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} 插入角色权限失败: CHECK constraint failed"));
}
