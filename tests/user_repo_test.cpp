/*
 * Runs the user and API key repositories against a freshly migrated database and pins down what
 * callers may rely on: which lookups load a role, how lists are filtered, ordered and paged, and
 * which writes succeed without touching a row. Each test gets its own fixture, so ids start at 1
 * and many expectations name them outright; the order in which rows are created therefore matters.
 * Small helpers insert rows and reduce results to id vectors, which checks content and order in
 * one comparison. Where the repository offers no way to set a state up, or hides how a value is
 * stored, the tests go to the database with plain SQL.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <latch>
#include <thread>
#include <vector>

#include "model/json.hpp"
#include "repository/orm.hpp"
#include "repository/role.hpp"
#include "repository/user.hpp"
#include "support/test_db.hpp"

using namespace corvessa;
using namespace corvessa::repository;

namespace {

// Seeded roles: 1 super_admin (21 permissions), 2 admin (18), 3 user (8: ids 9 to 16).
constexpr std::uint64_t kAdminRole = 2;
constexpr std::uint64_t kUserRole = 3;

// Inserts through the repository and returns the user as Create left it, with the new id filled
// in. Checks here are EXPECT, because gtest's ASSERT macros need a function returning void. With
// status 0 the returned copy isn't refreshed after the update, so read the row again if the status
// matters.
User MakeUser(UserRepo& repo, const std::string& name, const std::string& email, std::uint64_t role = kUserRole,
              std::int8_t status = 1) {
  User u;
  u.Username = name;
  u.Email = email;
  u.PasswordHash = "hash-" + name;
  u.RoleID = role;
  EXPECT_TRUE(repo.Create(u)) << name;
  // A zero status would take the column default on insert, so a disabled account is switched off afterwards.
  if (status != 1) {
    EXPECT_TRUE(repo.UpdateFields(u.ID, {{"status", status}}));
  }
  return u;
}

// Keeps the order of the rows, so comparing the result with a literal vector also checks the
// sorting.
std::vector<std::uint64_t> IDs(const std::vector<User>& rows) {
  std::vector<std::uint64_t> ids;
  for (const auto& r : rows) ids.push_back(r.ID);
  return ids;
}

std::vector<std::uint64_t> PermIDs(const Role& r) {
  std::vector<std::uint64_t> ids;
  for (const auto& p : r.Permissions) ids.push_back(p.ID);
  return ids;
}

// Pushes updated_at of a user far into the past so that any refresh is visible.
void AgeUpdatedAt(Database& db, std::uint64_t id) {
  // Goes around the repository, since UpdateFields refuses updated_at as a column. A failing
  // ASSERT leaves only this helper, not the test that called it.
  ASSERT_TRUE(orm::Exec(db, "UPDATE users SET updated_at = ? WHERE id = ?", {"2001-01-01 00:00:00+00:00", id}));
}

// Member order matters: the database is opened in dir and repo is built on db, and destruction
// runs the other way round, so the directory outlives this fixture's handle to the database.
class UserRepoTest : public ::testing::Test {
 protected:
  testutil::TempDir dir;
  std::shared_ptr<Database> db = testutil::OpenMigrated(dir, true);
  UserRepo repo{db};
};

}  // namespace

TEST_F(UserRepoTest, CreateTakesColumnDefaults) {
  User u;
  u.Username = "alice";
  u.Email = "alice@x.io";
  u.PasswordHash = "h";
  // Create writes back into its argument: the id, the creation time and the defaults of columns
  // left unset all show up in u without a second read.
  ASSERT_TRUE(repo.Create(u));
  EXPECT_EQ(u.ID, 1u);
  EXPECT_EQ(u.RoleID, 1u);
  EXPECT_EQ(u.Status, 1);
  EXPECT_EQ(u.StorageLimit, 10737418240);
  EXPECT_FALSE(u.CreatedAt.IsZero());

  auto back = repo.FindByID(u.ID);
  ASSERT_TRUE(back.has_value()) << back.error().What();
  EXPECT_EQ(back->RoleID, 1u);
  EXPECT_EQ(back->StorageLimit, 10737418240);
  EXPECT_EQ(back->StorageUsed, 0);
  EXPECT_FALSE(back->LastLoginAt.has_value());
  // The time handed back by Create must equal the stored one, so no precision may be lost on the
  // way through the database.
  EXPECT_EQ(back->CreatedAt, u.CreatedAt);
}

TEST_F(UserRepoTest, FindLoadsRoleAndPermissionsOnlyWhereItShould) {
  const User u = MakeUser(repo, "bob", "bob@x.io", kUserRole);

  for (auto found : {repo.FindByID(u.ID), repo.FindByUsernameOrEmail("bob")}) {
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->ID, u.ID);
    ASSERT_TRUE(found->Role.has_value());
    EXPECT_EQ(found->Role->Code, "user");
    EXPECT_EQ(PermIDs(*found->Role), (std::vector<std::uint64_t>{9, 10, 11, 12, 13, 14, 15, 16}));
  }
  // These two lookups leave Role empty even though role 3 exists. Code that needs permissions has
  // to go through one of the pair above.
  for (auto found : {repo.FindByUsername("bob"), repo.FindByEmail("bob@x.io")}) {
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->ID, u.ID);
    EXPECT_FALSE(found->Role.has_value());
  }

  // Names and e-mails are compared with their letter case, so "Bob" doesn't find "bob". A miss is
  // an error of the not-found kind, not an empty success.
  for (auto missing : {repo.FindByID(99), repo.FindByUsernameOrEmail("nobody"), repo.FindByUsername("Bob"),
                       repo.FindByEmail("BOB@x.io")}) {
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(missing.error().IsNotFound());
  }
}

TEST_F(UserRepoTest, RoleThatNoLongerExistsIsNoError) {
  const User dangling = MakeUser(repo, "ghost", "ghost@x.io", 99);
  const User orphan = MakeUser(repo, "orphan", "orphan@x.io", kUserRole);
  const User kept = MakeUser(repo, "kept", "kept@x.io", kAdminRole);
  // The role is deleted while orphan still points to it, and the delete goes through. That gives
  // two ways to a missing role: id 99 never had a row, id 3 has lost its own.
  ASSERT_TRUE(RoleRepo(db).Delete(kUserRole));

  for (std::uint64_t id : {dangling.ID, orphan.ID}) {
    auto u = repo.FindByID(id);
    ASSERT_TRUE(u.has_value()) << u.error().What();
    EXPECT_FALSE(u->Role.has_value());
    // The key is left out of the JSON altogether, not written as null.
    EXPECT_FALSE(ToJSON(*u).as_object().contains("role"));
  }
  auto byAccount = repo.FindByUsernameOrEmail("orphan@x.io");
  ASSERT_TRUE(byAccount.has_value());
  EXPECT_FALSE(byAccount->Role.has_value());

  // In a list, users with and without a role sit side by side.
  auto page = repo.List("", "", "", 1, 20);
  ASSERT_TRUE(page.has_value());
  ASSERT_EQ(IDs(page->list), (std::vector<std::uint64_t>{kept.ID, orphan.ID, dangling.ID}));
  ASSERT_TRUE(page->list[0].Role.has_value());
  EXPECT_EQ(page->list[0].Role->Code, "admin");
  EXPECT_FALSE(page->list[1].Role.has_value());
  EXPECT_FALSE(page->list[2].Role.has_value());
}

TEST_F(UserRepoTest, UsernameOrEmailMatchesExactlyAndTheOlderAccountWins) {
  const User one = MakeUser(repo, "one", "two@x.io");   // its e-mail is the next user's name
  MakeUser(repo, "two@x.io", "one");                    // its e-mail is the previous user's name
  const User upper = MakeUser(repo, "Dave@x.io", "d1@x.io");
  const User lower = MakeUser(repo, "dave", "dave@x.io");

  const struct {
    const char* account;
    std::uint64_t id;  // 0 = not found
  } cases[] = {
      {"one", one.ID},          // name of 1, e-mail of 2
      {"two@x.io", one.ID},     // e-mail of 1, name of 2
      {"Dave@x.io", upper.ID},  // a name; the same text in lower case is someone else's e-mail
      {"dave@x.io", lower.ID},
      {"ONE", 0},
      {"DAVE@X.IO", 0},
      {"", 0},
  };
  // For "one", user 1 matches by name and user 2 by e-mail, and the lower id is returned. An empty
  // account finds nobody.
  for (const auto& c : cases) {
    auto u = repo.FindByUsernameOrEmail(c.account);
    if (c.id == 0) {
      ASSERT_FALSE(u.has_value()) << c.account;
      EXPECT_TRUE(u.error().IsNotFound()) << c.account;
    } else {
      ASSERT_TRUE(u.has_value()) << c.account;
      EXPECT_EQ(u->ID, c.id) << c.account;
    }
  }
}

TEST_F(UserRepoTest, UniquenessIsCaseSensitive) {
  MakeUser(repo, "alice", "alice@x.io");

  const struct {
    const char* name;
    const char* email;
    bool ok;
  } cases[] = {
      {"alice", "other@x.io", false},  // same name
      {"other", "alice@x.io", false},  // same e-mail
      {"Alice", "alice2@x.io", true},
      {"alice3", "Alice@x.io", true},
  };
  for (const auto& c : cases) {
    User u;
    u.Username = c.name;
    u.Email = c.email;
    u.PasswordHash = "h";
    auto st = repo.Create(u);
    EXPECT_EQ(st.has_value(), c.ok) << c.name << " " << c.email;
    if (!st) {
      // A broken unique constraint surfaces as a Database error, unlike the column refusals of
      // UpdateFields, which carry another kind.
      EXPECT_EQ(st.error().kind, ErrorKind::Database);
    }
  }
  // An empty condition counts the whole table: alice, Alice and alice3. The two refused inserts
  // left nothing behind.
  EXPECT_EQ(*orm::Count<User>(*db, "", {}), 3);
}

TEST_F(UserRepoTest, ListFiltersAndOrder) {
  MakeUser(repo, "a_b", "one@x.io", kUserRole);          // 1
  MakeUser(repo, "axb", "two@x.io", kUserRole, 0);       // 2
  MakeUser(repo, "ab", "three@x.io", kAdminRole);        // 3
  MakeUser(repo, "zed", "AYB@x.io", kAdminRole, 0);      // 4: keyword matches the e-mail, any letter case
  MakeUser(repo, "kim", "kim@x.io", 99);                 // 5

  const struct {
    const char* name;
    std::string keyword, role, status;
    std::vector<std::uint64_t> ids;
  } cases[] = {
      {"no filter, newest first", "", "", "", {5, 4, 3, 2, 1}},
      {"keyword wildcards stay wildcards", "a_b", "", "", {4, 2, 1}},
      {"keyword as plain text", "ab", "", "", {3}},
      {"keyword on e-mail", "x.io", "", "", {5, 4, 3, 2, 1}},
      {"role text as number", "", "2", "", {4, 3}},
      {"status 0", "", "", "0", {4, 2}},
      {"status 1", "", "", "1", {5, 3, 1}},
      {"role not a number", "", "x", "", {}},
      {"status not a number", "", "", "abc", {}},
      {"role without role row", "", "99", "", {5}},
      {"all combined", "a_b", "3", "1", {1}},
  };
  // The underscore stands for exactly one character, so "a_b" finds a_b, axb and AYB but not ab.
  // With role 3 added, ids 4, 2, 1 shrink to 2, 1, and status 1 leaves 1. A role or status that
  // isn't a number gives an empty page and no error; it is not ignored as a filter.
  for (const auto& c : cases) {
    auto page = repo.List(c.keyword, c.role, c.status, 1, 20);
    ASSERT_TRUE(page.has_value()) << c.name << ": " << page.error().What();
    EXPECT_EQ(IDs(page->list), c.ids) << c.name;
    EXPECT_EQ(page->total, std::int64_t(c.ids.size())) << c.name;
  }

  // Roles come along, their permissions do not.
  auto page = repo.List("", "3", "", 1, 20);
  ASSERT_TRUE(page.has_value());
  for (const auto& u : page->list) {
    ASSERT_TRUE(u.Role.has_value());
    EXPECT_EQ(u.Role->Code, "user");
    // Empty here means not loaded: FindByID returns eight permissions for the same role. Don't
    // decide access from a listed user.
    EXPECT_TRUE(u.Role->Permissions.empty());
  }
}

TEST_F(UserRepoTest, ListPaging) {
  for (int i = 1; i <= 45; ++i) MakeUser(repo, "u" + std::to_string(i), "u" + std::to_string(i) + "@x.io");

  const struct {
    std::int64_t page, size;
    std::vector<std::uint64_t> ids;
  } cases[] = {
      {3, 20, {5, 4, 3, 2, 1}},  // skips 40 rows
      {2, 20, {25, 24, 23, 22, 21, 20, 19, 18, 17, 16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6}},
      {1, 3, {45, 44, 43}},
      {16, 3, {}},
  };
  // Pages count from 1 and skip (page - 1) * size rows: page 3 of 20 skips ids 45 to 6 and leaves
  // 5 to 1. Page 16 of 3 skips all 45 rows, which gives an empty list but still the full total.
  for (const auto& c : cases) {
    auto page = repo.List("", "", "", c.page, c.size);
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(IDs(page->list), c.ids) << "page " << c.page << " size " << c.size;
    EXPECT_EQ(page->total, 45);
  }
  // The total counts every match, not the rows of the page.
  auto filtered = repo.List("u1", "", "", 2, 5);
  ASSERT_TRUE(filtered.has_value());
  EXPECT_EQ(filtered->total, 11);  // u1, u10 .. u19
  // Newest first, the matches run 19 to 10 and then 1. Page 1 takes 19 to 15, so page 2 begins at
  // 14.
  EXPECT_EQ(IDs(filtered->list), (std::vector<std::uint64_t>{14, 13, 12, 11, 10}));
}

TEST_F(UserRepoTest, UpdateFieldsWritesNamedColumnsAndUpdatedAt) {
  const User u = MakeUser(repo, "carol", "carol@x.io");
  const User other = MakeUser(repo, "dan", "dan@x.io");
  AgeUpdatedAt(*db, u.ID);
  AgeUpdatedAt(*db, other.ID);
  // Both rows were aged to the same moment, so this one value serves for the untouched user
  // further down as well.
  const Time before = repo.FindByID(u.ID)->UpdatedAt;

  Time login = Now();
  // A fixed fraction of a second, so the comparison below shows that the part under a second
  // survives storing.
  login.nsec = 123400000;
  ASSERT_TRUE(repo.UpdateFields(u.ID, {{"email", "new@x.io"},
                                       {"password_hash", "h2"},
                                       {"role_id", kAdminRole},
                                       {"status", 0},
                                       {"storage_limit", std::int64_t{42}},
                                       {"last_login_at", login},
                                       {"last_login_ip", "10.0.0.1"}}));
  auto back = repo.FindByID(u.ID);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->Email, "new@x.io");
  EXPECT_EQ(back->PasswordHash, "h2");
  EXPECT_EQ(back->RoleID, kAdminRole);
  ASSERT_TRUE(back->Role.has_value());
  EXPECT_EQ(back->Role->Code, "admin");
  // Zero is stored as given here, whereas on insert it would give way to the column default.
  EXPECT_EQ(back->Status, 0);
  EXPECT_EQ(back->StorageLimit, 42);
  ASSERT_TRUE(back->LastLoginAt.has_value());
  EXPECT_EQ(*back->LastLoginAt, login);
  EXPECT_EQ(back->LastLoginIP, "10.0.0.1");
  EXPECT_EQ(back->Username, "carol");
  EXPECT_GT(back->UpdatedAt, before);
  // Only the row with that id changed.
  EXPECT_EQ(repo.FindByID(other.ID)->UpdatedAt, before);
  EXPECT_EQ(repo.FindByID(other.ID)->Email, "dan@x.io");

  // A missing row is no error.
  EXPECT_TRUE(repo.UpdateFields(999, {{"status", 0}}));
}

TEST_F(UserRepoTest, UpdateFieldsRefusesOtherColumnsAndWritesNothing) {
  const User u = MakeUser(repo, "erin", "erin@x.io");
  AgeUpdatedAt(*db, u.ID);
  const User before = *repo.FindByID(u.ID);

  const std::vector<std::string> refused = {"storage_used", "updated_at", "username", "id",
                                            "EMAIL",        "email = email, status", "status; DROP TABLE users"};
  // Each call pairs a permitted column with a refused one. The e-mail must stay as it was, so one
  // bad name has to stop the whole update, not just its own column.
  for (const auto& column : refused) {
    auto st = repo.UpdateFields(u.ID, {{"email", "changed@x.io"}, {column, 0}});
    ASSERT_FALSE(st.has_value()) << column;
    // The refusal must not be a Database error, which is what it would be if the name had reached
    // SQL and failed there.
    EXPECT_NE(st.error().kind, ErrorKind::Database) << column;
  }
  const User after = *repo.FindByID(u.ID);
  EXPECT_EQ(after.Email, before.Email);
  EXPECT_EQ(after.Status, before.Status);
  EXPECT_EQ(after.UpdatedAt, before.UpdatedAt);
  EXPECT_EQ(*orm::Count<User>(*db, "", {}), 1);
}

TEST_F(UserRepoTest, StorageUsedChangesRelativelyUnderConcurrency) {
  const User u = MakeUser(repo, "busy", "busy@x.io");
  const User idle = MakeUser(repo, "idle", "idle@x.io");
  AgeUpdatedAt(*db, u.ID);
  const Time before = repo.FindByID(u.ID)->UpdatedAt;

  constexpr int kThreads = 8;
  constexpr int kRounds = 150;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  std::latch start(kThreads);  // all threads begin together, so their updates really overlap
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread has its own repository, but all of them share one Database, so the updates
      // compete for the same row.
      UserRepo own(db);
      start.arrive_and_wait();
      for (int i = 0; i < kRounds; ++i) {
        // Odd threads take away a little of what even threads add, so negative deltas are covered too.
        const std::int64_t delta = t % 2 == 0 ? 1000 + i : -(10 + i);
        // Failures are only counted here and checked once after the join, which keeps the test's
        // assertions on the main thread.
        if (!own.UpdateStorageUsed(u.ID, delta)) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_EQ(failures.load(), 0);

  // In each round an even and an odd thread together add (1000 + i) - (10 + i) = 990. Four pairs
  // over 150 rounds make 594000, and a single lost update would change that sum.
  std::int64_t expected = 0;
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kRounds; ++i) expected += t % 2 == 0 ? 1000 + i : -(10 + i);
  auto back = repo.FindByID(u.ID);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->StorageUsed, expected);
  EXPECT_EQ(back->UpdatedAt, before);  // a counter update leaves updated_at alone
  EXPECT_EQ(repo.FindByID(idle.ID)->StorageUsed, 0);

  // The counter may go below zero; nothing clamps it.
  ASSERT_TRUE(repo.UpdateStorageUsed(idle.ID, -5));
  EXPECT_EQ(repo.FindByID(idle.ID)->StorageUsed, -5);
  EXPECT_TRUE(repo.UpdateStorageUsed(999, 7));
}

TEST_F(UserRepoTest, DeleteRemovesOnlyTheUserRow) {
  const User gone = MakeUser(repo, "gone", "gone@x.io");
  const User stays = MakeUser(repo, "stays", "stays@x.io");
  APIKey key;
  key.UserID = gone.ID;
  key.AccessKey = "k1";
  key.SecretKey = "s1";
  ASSERT_TRUE(APIKeyRepo(db).Create(key));

  ASSERT_TRUE(repo.Delete(gone.ID));
  EXPECT_TRUE(repo.FindByID(gone.ID).error().IsNotFound());
  EXPECT_TRUE(repo.FindByID(stays.ID).has_value());
  // The key outlives its owner, so a lookup by access key can return a UserID that no longer has a
  // row.
  EXPECT_TRUE(APIKeyRepo(db).FindByAccessKey("k1").has_value());
  EXPECT_TRUE(repo.Delete(gone.ID));  // again: nothing matches, no error

  // Ids are never handed out twice.
  const User next = MakeUser(repo, "next", "next@x.io");
  // A reused id would be that of the deleted row, which is lower than stays.ID.
  EXPECT_GT(next.ID, stays.ID);
}

// ---- API keys ----

namespace {

class APIKeyRepoTest : public ::testing::Test {
 protected:
  testutil::TempDir dir;
  std::shared_ptr<Database> db = testutil::OpenMigrated(dir, true);
  APIKeyRepo repo{db};

  // The owner need not exist: these tests create no users at all, and the insert still succeeds.
  // Secret and name are derived from the access key, so a different access key is enough to tell
  // keys apart.
  APIKey Make(std::uint64_t user, const std::string& access, std::int8_t status = 1) {
    APIKey k;
    k.UserID = user;
    k.AccessKey = access;
    k.SecretKey = "secret-" + access;
    k.Name = "key " + access;
    k.Status = status;
    EXPECT_TRUE(repo.Create(k)) << access;
    return k;
  }
};

std::vector<std::uint64_t> KeyIDs(const std::vector<APIKey>& rows) {
  std::vector<std::uint64_t> ids;
  for (const auto& r : rows) ids.push_back(r.ID);
  return ids;
}

}  // namespace

TEST_F(APIKeyRepoTest, CreateFindAndList) {
  APIKey fresh;
  fresh.UserID = 1;
  fresh.AccessKey = "abc";
  fresh.SecretKey = "s";
  ASSERT_TRUE(repo.Create(fresh));
  EXPECT_EQ(fresh.Status, 1);
  EXPECT_FALSE(fresh.CreatedAt.IsZero());
  Make(2, "def");
  Make(1, "ghi", 2);  // any status is listed
  // Id 3 is the "ghi" key, the third insert. Its status goes from 2 to 0, so the listing below is
  // checked with a zero status too.
  ASSERT_TRUE(orm::Exec(*db, "UPDATE api_keys SET status = 0 WHERE id = 3"));

  auto found = repo.FindByAccessKey("abc");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->ID, fresh.ID);
  EXPECT_EQ(found->SecretKey, "s");
  EXPECT_FALSE(found->LastUsedAt.has_value());
  for (const char* missing : {"ABC", "ab", ""}) EXPECT_TRUE(repo.FindByAccessKey(missing).error().IsNotFound());

  EXPECT_EQ(KeyIDs(*repo.ListByUser(1)), (std::vector<std::uint64_t>{3, 1}));
  EXPECT_EQ(KeyIDs(*repo.ListByUser(2)), (std::vector<std::uint64_t>{2}));
  // No keys is an empty list, not a not-found error as in FindByAccessKey.
  EXPECT_TRUE(repo.ListByUser(3)->empty());

  // The access key is unique.
  APIKey dup;
  dup.UserID = 2;
  dup.AccessKey = "abc";
  dup.SecretKey = "t";
  // The first "abc" belongs to user 1 and this one to user 2, so uniqueness holds across users,
  // not per owner.
  EXPECT_FALSE(repo.Create(dup).has_value());
}

TEST_F(APIKeyRepoTest, DeleteOnlyTheOwnersKey) {
  const APIKey mine = Make(1, "mine");
  const APIKey theirs = Make(2, "theirs");

  const struct {
    const char* name;
    std::uint64_t id, user;
  } attempts[] = {
      {"another user's key", theirs.ID, 1},
      {"no such key", 99, 1},
      {"key of a user that does not exist", mine.ID, 99},
  };
  // Delete reports success even when id and user don't match a row together. Callers can't learn
  // from the result whether a key was removed; only the lookups afterwards show it.
  for (const auto& a : attempts) EXPECT_TRUE(repo.Delete(a.id, a.user)) << a.name;
  EXPECT_TRUE(repo.FindByAccessKey("mine").has_value());
  EXPECT_TRUE(repo.FindByAccessKey("theirs").has_value());

  ASSERT_TRUE(repo.Delete(mine.ID, 1));
  EXPECT_TRUE(repo.FindByAccessKey("mine").error().IsNotFound());
  EXPECT_TRUE(repo.FindByAccessKey("theirs").has_value());
}

TEST_F(APIKeyRepoTest, TouchStampsTheDatabaseClockInUTC) {
  const APIKey k = Make(1, "touched");
  const APIKey other = Make(1, "untouched");
  ASSERT_TRUE(repo.Touch(k.ID));

  // Stored as the database writes it: UTC, whole seconds, no offset.
  auto raw = db->Run([&](Conn& c) -> Result<std::string> {
    Stmt s(c, "SELECT last_used_at FROM api_keys WHERE id = ?", std::vector<Value>{k.ID});
    if (!s.Step()) return Err("no row");
    return s.Text(0);
  });
  ASSERT_TRUE(raw.has_value());
  // "YYYY-MM-DD HH:MM:SS" is 19 characters; a fraction or an offset would make it longer.
  EXPECT_EQ(raw->size(), 19u) << *raw;

  const APIKey back = *repo.FindByAccessKey("touched");
  ASSERT_TRUE(back.LastUsedAt.has_value());
  EXPECT_EQ(back.LastUsedAt->offset, 0);
  EXPECT_EQ(back.LastUsedAt->nsec, 0);
  const Time now = Now();
  // Leaves a few seconds for a slow run, yet a local time stored by mistake would be off by its
  // zone offset, 3600 seconds for one hour.
  EXPECT_LE(std::abs(back.LastUsedAt->sec - now.sec), 5);
  EXPECT_FALSE(repo.FindByAccessKey("untouched")->LastUsedAt.has_value());
  // As with the user updates, an id without a row is no error.
  EXPECT_TRUE(repo.Touch(999));
}
