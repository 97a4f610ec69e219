/*
 * Runs the role and permission repositories against a migrated and seeded SQLite database that is
 * opened anew for each test. Results are checked from two sides: the repository reads, which
 * attach the permissions they find, and the raw link rows, which also show links without a
 * permission behind them. A trigger that refuses one chosen link lets the tests break a write
 * partway and confirm that nothing of it remains. Users come in only to check the count of holders
 * of a role.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "repository/orm.hpp"
#include "repository/role.hpp"
#include "repository/user.hpp"
#include "support/test_db.hpp"

using namespace corvessa;
using namespace corvessa::repository;

namespace {

using IDList = std::vector<std::uint64_t>;

// Seeded: roles 1 super_admin, 2 admin, 3 user; permissions 1-8 "user", 9-12 "project", 13-16 "file",
// 17-21 "system"; admin lacks 5 (user:delete), 7 (user:assign_role) and 18 (system:settings:edit).
constexpr std::uint64_t kUserRole = 3;

// Both ends are included, so Range(9, 16) gives eight ids, and a start above the end gives an
// empty list.
IDList Range(std::uint64_t from, std::uint64_t to) {
  IDList ids;
  for (std::uint64_t i = from; i <= to; ++i) ids.push_back(i);
  return ids;
}

// Keeps the order of the input, so comparing the result with a list also checks the order in which
// a read returned its rows.
IDList PermIDs(const std::vector<Permission>& perms) {
  IDList ids;
  for (const auto& p : perms) ids.push_back(p.ID);
  return ids;
}

// The permission ids linked to the role as stored, whether or not a permission row exists for them.
IDList StoredLinks(Database& db, std::uint64_t roleID) {
  auto ids = db.Run([&](Conn& c) -> Result<IDList> {
    IDList out;
    // The fixed order lets callers compare the result directly with an ascending list.
    Stmt s(c, "SELECT permission_id FROM role_permissions WHERE role_id = ? ORDER BY permission_id",
           std::vector<Value>{roleID});
    while (s.Step()) out.push_back(static_cast<std::uint64_t>(s.Int(0)));
    return out;
  });
  // A fatal assertion cannot be used in a function that returns a value, so a failed read is
  // recorded here and an empty list is returned.
  EXPECT_TRUE(ids.has_value());
  return ids.value_or(IDList{});
}

// Any insert of a link to this permission fails, so a write can be made to break halfway.
void RefuseLinksTo(Database& db, std::uint64_t permID) {
  // The id is spliced into the text because SQLite does not accept bound parameters inside a
  // trigger. RAISE(ABORT) undoes only the statement that fired it and leaves an open transaction
  // running, so earlier writes disappear only if the repository rolls them back itself.
  ASSERT_TRUE(orm::Exec(db, "CREATE TRIGGER refuse_link BEFORE INSERT ON role_permissions WHEN NEW.permission_id = " +
                                std::to_string(permID) + " BEGIN SELECT RAISE(ABORT, 'refused'); END"));
}

// The member order matters: the database is opened inside the directory and both repositories are
// built on that handle. Destruction runs in reverse, so the fixture lets go of the database before
// the directory object ends.
class RoleRepoTest : public ::testing::Test {
 protected:
  testutil::TempDir dir;
  std::shared_ptr<Database> db = testutil::OpenMigrated(dir, true);
  RoleRepo repo{db};
  PermissionRepo perms{db};
};

// Adds nothing to the fixture; it only gives the permission tests a suite name of their own.
class PermissionRepoTest : public RoleRepoTest {};

}  // namespace

TEST_F(RoleRepoTest, ReadsLoadPermissionsWhereTheyShould) {
  IDList admin = Range(1, 21);
  // Takes three ids out of the 21, leaving the 18 that the admin role holds.
  std::erase_if(admin, [](std::uint64_t id) { return id == 5 || id == 7 || id == 18; });

  auto all = repo.List();
  ASSERT_TRUE(all.has_value()) << all.error().What();
  ASSERT_EQ(all->size(), 3u);
  const struct {
    std::uint64_t id;
    const char* code;
    IDList perms;
  } expected[] = {{1, "super_admin", Range(1, 21)}, {2, "admin", admin}, {3, "user", Range(9, 16)}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*all)[i].ID, expected[i].id);
    EXPECT_EQ((*all)[i].Code, expected[i].code);
    EXPECT_EQ(PermIDs((*all)[i].Permissions), expected[i].perms) << expected[i].code;

    auto one = repo.FindByID(expected[i].id);
    ASSERT_TRUE(one.has_value());
    EXPECT_EQ(PermIDs(one->Permissions), expected[i].perms) << expected[i].code;
  }

  auto byCode = repo.FindByCode("admin");
  ASSERT_TRUE(byCode.has_value());
  EXPECT_EQ(byCode->ID, 2u);
  // Lookup by code leaves the permissions unloaded although this role has 18 links, so an empty
  // list here does not mean a role without permissions.
  EXPECT_TRUE(byCode->Permissions.empty());

  // Codes match with letter case, so "Admin" does not find "admin". An empty code is an ordinary
  // miss.
  for (auto missing : {repo.FindByID(99), repo.FindByCode("Admin"), repo.FindByCode("")}) {
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(missing.error().IsNotFound());
  }
}

TEST_F(RoleRepoTest, CreateWritesTheRoleWithItsLinks) {
  Role r;
  r.Name = "审计员";
  r.Code = "auditor";
  r.Description = "只读";
  r.Permissions = *perms.ListByIDs({4, 2});
  Permission fresh;  // not in the table yet: it is written along with the role
  fresh.Name = "查看报表";
  fresh.Code = "report:view";
  fresh.Module = "system";
  r.Permissions.push_back(fresh);
  Permission renamed = *orm::First<Permission>(*db, "id = ?", {1});  // exists: its row is left alone
  renamed.Name = "改过的名字";
  r.Permissions.push_back(renamed);

  ASSERT_TRUE(repo.Create(r));
  // Create writes the new id back into the caller's object; three roles are seeded, so the next
  // one is 4.
  EXPECT_EQ(r.ID, 4u);
  // Status was never set above, so the 1 is a default filled in by the write.
  EXPECT_EQ(r.Status, 1);
  EXPECT_FALSE(r.IsSystem);
  EXPECT_FALSE(r.CreatedAt.IsZero());
  // The unsaved permission sits at index 2, after the two that were looked up. It receives the id
  // following the 21 seeded ones, also written back into the caller's list.
  EXPECT_EQ(r.Permissions[2].ID, 22u);

  auto back = repo.FindByID(r.ID);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->Name, "审计员");
  EXPECT_EQ(back->Status, 1);
  // The list was built with the new permission ahead of id 1, yet the read returns ascending ids.
  EXPECT_EQ(PermIDs(back->Permissions), (IDList{1, 2, 4, 22}));
  EXPECT_EQ(back->Permissions[0].Name, "查看用户列表");
  EXPECT_EQ(orm::First<Permission>(*db, "code = ?", {"report:view"})->Module, "system");

  // Names and codes are unique, letter case included.
  const struct {
    const char* name;
    const char* code;
    bool ok;
  } cases[] = {
      {"审计员", "auditor2", false},
      {"审计员2", "auditor", false},
      {"审计员3", "Auditor", true},
  };
  for (const auto& c : cases) {
    Role other;
    other.Name = c.name;
    other.Code = c.code;
    EXPECT_EQ(repo.Create(other).has_value(), c.ok) << c.name << " " << c.code;
  }
}

TEST_F(RoleRepoTest, CreateIsAllOrNothing) {
  RefuseLinksTo(*db, 6);
  const auto linksBefore = *orm::ScalarInt(*db, "SELECT count(*) FROM role_permissions");

  Role r;
  r.Name = "半成品";
  r.Code = "partial";
  Permission fresh;
  fresh.Name = "新权限";
  fresh.Code = "x:new";
  fresh.Module = "system";
  // The refused permission comes last, after a new one and a valid link, so the list also holds
  // entries that could be written on their own.
  r.Permissions = {fresh, *orm::First<Permission>(*db, "id = ?", {1}), *orm::First<Permission>(*db, "id = ?", {6})};

  auto st = repo.Create(r);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().kind, ErrorKind::Database);
  // Three traces are ruled out: the role row, the permission that would have been created with it,
  // and any link.
  EXPECT_TRUE(repo.FindByCode("partial").error().IsNotFound());
  EXPECT_TRUE(orm::First<Permission>(*db, "code = ?", {"x:new"}).error().IsNotFound());
  EXPECT_EQ(*orm::ScalarInt(*db, "SELECT count(*) FROM role_permissions"), linksBefore);
}

TEST_F(RoleRepoTest, UpdateWritesEveryColumnAndOnlyAddsLinks) {
  // A date far in the past makes the later comparison independent of clock resolution; otherwise
  // two writes close together could carry equal times.
  ASSERT_TRUE(orm::Exec(*db, "UPDATE roles SET updated_at = '2001-01-01 00:00:00+00:00' WHERE id = 3"));
  Role r = *repo.FindByID(kUserRole);
  const Time created = r.CreatedAt;
  r.Name = "成员";
  r.Description = "";
  r.IsSystem = false;
  r.Status = 0;  // a whole-record write stores zero values as they are
  r.Permissions.erase(r.Permissions.begin());  // dropping 9 from the list does not unlink it
  r.Permissions.push_back(*orm::First<Permission>(*db, "id = ?", {1}));
  ASSERT_TRUE(repo.Update(r));

  auto back = repo.FindByID(kUserRole);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->Name, "成员");
  EXPECT_EQ(back->Code, "user");
  EXPECT_EQ(back->Description, "");
  EXPECT_FALSE(back->IsSystem);
  EXPECT_EQ(back->Status, 0);
  EXPECT_EQ(back->CreatedAt, created);
  EXPECT_GT(back->UpdatedAt, *ParseTime("2001-01-01 00:00:00+00:00"));
  IDList expected = Range(9, 16);
  // The result is 1 followed by 9 to 16: the new link is added and 9 is still there. Removing a
  // link takes ReplacePermissions, not Update.
  expected.insert(expected.begin(), 1);
  EXPECT_EQ(PermIDs(back->Permissions), expected);
  EXPECT_EQ(StoredLinks(*db, kUserRole), expected);

  // A link that cannot be written takes the column changes of the same call with it.
  RefuseLinksTo(*db, 6);
  Role again = *back;
  again.Name = "不会保存";
  again.Permissions.push_back(*orm::First<Permission>(*db, "id = ?", {6}));
  EXPECT_FALSE(repo.Update(again).has_value());
  EXPECT_EQ(repo.FindByID(kUserRole)->Name, "成员");
  EXPECT_EQ(StoredLinks(*db, kUserRole), expected);

  // Another role's name is taken.
  Role clash = *back;
  clash.Name = "管理员";
  EXPECT_FALSE(repo.Update(clash).has_value());
}

TEST_F(RoleRepoTest, ReplacePermissionsIsAllOrNothing) {
  RefuseLinksTo(*db, 6);
  // The steps run in order on the same role, each starting from what the previous one left. That
  // is why both refused steps expect {1, 2, 5}, the set stored by the first. The trigger on
  // permission 6 stays active throughout.
  const struct {
    const char* name;
    IDList ids;
    bool ok;
    IDList stored;  // links as stored afterwards
    IDList loaded;  // permissions FindByID attaches afterwards
  } steps[] = {
      {"new set, given in any order", {5, 1, 2}, true, {1, 2, 5}, {1, 2, 5}},
      {"an id named twice changes nothing", {3, 3}, false, {1, 2, 5}, {1, 2, 5}},
      {"a failing insert after good ones changes nothing", {4, 8, 6}, false, {1, 2, 5}, {1, 2, 5}},
      {"an unknown id is stored but never loaded", {999, 7}, true, {7, 999}, {7}},
      {"an empty list removes every link", {}, true, {}, {}},
  };
  for (const auto& s : steps) {
    auto st = repo.ReplacePermissions(kUserRole, s.ids);
    EXPECT_EQ(st.has_value(), s.ok) << s.name;
    if (!st) {
      EXPECT_EQ(st.error().kind, ErrorKind::Database) << s.name;
    }
    EXPECT_EQ(StoredLinks(*db, kUserRole), s.stored) << s.name;
    auto role = repo.FindByID(kUserRole);
    ASSERT_TRUE(role.has_value()) << s.name;
    EXPECT_EQ(PermIDs(role->Permissions), s.loaded) << s.name;
  }
  // The other roles never changed.
  EXPECT_EQ(StoredLinks(*db, 1), Range(1, 21));
  // 18 is the 21 seeded permissions less the three that admin lacks.
  EXPECT_EQ(StoredLinks(*db, 2).size(), 18u);
}

TEST_F(RoleRepoTest, DeleteLeavesLinksAndCountIncludesDisabledUsers) {
  UserRepo users(db);
  for (const char* name : {"a", "b", "c"}) {
    User u;
    u.Username = name;
    u.Email = std::string(name) + "@x.io";
    u.PasswordHash = "h";
    u.RoleID = kUserRole;
    ASSERT_TRUE(users.Create(u));
    if (std::string(name) == "c") {
      // Disables the third user after creation, so the expected count of 3 holds only if disabled
      // accounts are counted too.
      ASSERT_TRUE(users.UpdateFields(u.ID, {{"status", 0}}));
    }
  }
  const struct {
    std::uint64_t role;
    std::int64_t count;
  } counts[] = {{kUserRole, 3}, {2, 0}, {99, 0}};
  for (const auto& c : counts) EXPECT_EQ(*repo.CountUsersByRole(c.role), c.count) << c.role;

  ASSERT_TRUE(repo.Delete(kUserRole));
  EXPECT_TRUE(repo.FindByID(kUserRole).error().IsNotFound());
  EXPECT_TRUE(repo.FindByCode("user").error().IsNotFound());
  // Deleting a role removes its own row only; its eight link rows stay in the table.
  EXPECT_EQ(StoredLinks(*db, kUserRole), Range(9, 16));
  EXPECT_TRUE(repo.Delete(kUserRole));  // nothing left to delete: no error
  EXPECT_EQ(repo.List()->size(), 2u);

  // The old links never reach a new role: it gets a fresh id.
  Role again;
  again.Name = "普通用户";
  again.Code = "user";
  ASSERT_TRUE(repo.Create(again));
  // With role 3 gone the highest remaining id is 2. Had 3 been handed out again, the new role
  // would have inherited the eight leftover links.
  EXPECT_EQ(again.ID, 4u);
  EXPECT_TRUE(repo.FindByID(again.ID)->Permissions.empty());
}

TEST_F(PermissionRepoTest, ListsByModuleThenID) {
  auto all = perms.List();
  ASSERT_TRUE(all.has_value());
  // Modules sort by name, not by id: file 13-16, project 9-12, system 17-21, then user 1-8.
  IDList expected;
  for (auto part : {Range(13, 16), Range(9, 12), Range(17, 21), Range(1, 8)})
    expected.insert(expected.end(), part.begin(), part.end());
  EXPECT_EQ(PermIDs(*all), expected);
  EXPECT_EQ(all->front().Module, "file");
  EXPECT_EQ(all->back().Module, "user");
}

TEST_F(PermissionRepoTest, ListByIDs) {
  // An empty request finds nothing rather than everything, a repeated id yields one row, and ids
  // without a row are skipped without an error.
  const struct {
    IDList ids;
    IDList found;  // sorted; the read has no order of its own
  } cases[] = {
      {{}, {}},
      {{3}, {3}},
      {{21, 3, 999, 1, 3}, {1, 3, 21}},
      {{999, 0}, {}},
  };
  for (const auto& c : cases) {
    auto got = perms.ListByIDs(c.ids);
    ASSERT_TRUE(got.has_value()) << got.error().What();
    IDList ids = PermIDs(*got);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, c.found) << ::testing::PrintToString(c.ids);
  }
}
