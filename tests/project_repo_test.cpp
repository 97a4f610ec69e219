/*
 * Exercises project storage on a freshly migrated SQLite file: creation with defaults, exact name
 * lookup, filtered paging, partial updates, deletion and the storage counter. ProjectRepoTest
 * opens a new database for each test, so ids start at 1 and expected ids can be written as
 * constants. The counter has two paths, the unchecked UpdateStorageUsed and the quota-bound
 * AddStorageWithinLimit. The quota checks take the table name and the add operation as arguments,
 * which lets projects and users run through the same boundary cases and thread races.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <latch>
#include <thread>
#include <vector>

#include "repository/orm.hpp"
#include "repository/project.hpp"
#include "repository/user.hpp"
#include "support/run_together.hpp"
#include "support/test_db.hpp"

using namespace corvessa;
using namespace corvessa::repository;

namespace {

// 5 * 1024^3 bytes, or 5 GiB. The value does not fit in 32 bits, so a narrowed column or variable
// would show up as a different number.
constexpr std::int64_t kDefaultProjectLimit = 5368709120;

std::vector<std::uint64_t> IDs(const std::vector<Project>& rows) {
  std::vector<std::uint64_t> ids;
  for (const auto& r : rows) ids.push_back(r.ID);
  return ids;
}

class ProjectRepoTest : public ::testing::Test {
 protected:
  // Members are built top down and destroyed bottom up: the directory must exist before the
  // database is opened in it, and it must be destroyed after the repository and database have let
  // go of their file.
  testutil::TempDir dir;
  std::shared_ptr<Database> db = testutil::OpenMigrated(dir, true);
  ProjectRepo repo{db};

  Project Make(std::uint64_t user, const std::string& name, const std::string& description = "") {
    Project p;
    p.UserID = user;
    p.Name = name;
    p.Description = description;
    EXPECT_TRUE(repo.Create(p)) << name;
    return p;
  }

  // Sets updated_at to a fixed moment in 2001 with plain SQL, past the repository. A later write
  // that renews the column then differs clearly from one that leaves it alone, without the test
  // having to wait for the clock.
  void AgeUpdatedAt(std::uint64_t id) {
    ASSERT_TRUE(orm::Exec(*db, "UPDATE projects SET updated_at = ? WHERE id = ?", {"2001-01-01 00:00:00+00:00", id}));
  }
};

}  // namespace

TEST_F(ProjectRepoTest, CreateTakesColumnDefaults) {
  Project p;
  p.UserID = 3;
  p.Name = "docs";
  ASSERT_TRUE(repo.Create(p));
  EXPECT_EQ(p.ID, 1u);
  // Read from p, not from the database: Create has to write the column defaults and the new id
  // back into the record it was given.
  EXPECT_EQ(p.StorageLimit, kDefaultProjectLimit);
  EXPECT_EQ(p.Status, 1);
  EXPECT_FALSE(p.CreatedAt.IsZero());
  EXPECT_EQ(p.UpdatedAt, p.CreatedAt);

  auto back = repo.FindByID(p.ID);
  ASSERT_TRUE(back.has_value()) << back.error().What();
  EXPECT_EQ(back->UserID, 3u);
  EXPECT_EQ(back->StorageLimit, kDefaultProjectLimit);
  EXPECT_EQ(back->StorageUsed, 0);
  EXPECT_EQ(back->Status, 1);
  EXPECT_EQ(back->CreatedAt, p.CreatedAt);

  Project limited;
  limited.UserID = 3;
  limited.Name = "small";
  limited.StorageLimit = 1024;
  ASSERT_TRUE(repo.Create(limited));
  EXPECT_EQ(repo.FindByID(limited.ID)->StorageLimit, 1024);
}

TEST_F(ProjectRepoTest, NamesAreUniquePerOwnerAndFoundExactly) {
  const Project lower = Make(1, "docs");
  const Project upper = Make(1, "Docs");  // letter case makes another name
  const Project foreign = Make(2, "docs");

  Project dup;
  dup.UserID = 1;
  dup.Name = "docs";
  auto st = repo.Create(dup);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().kind, ErrorKind::Database);

  // Each near miss rules out a looser comparison: "Docs" for user 2 a case-blind one, "doc" a
  // prefix match, "docs " trimming and "%" a LIKE pattern.
  const struct {
    std::uint64_t user;
    const char* name;
    std::uint64_t id;  // 0 = not found
  } cases[] = {
      {1, "docs", lower.ID}, {1, "Docs", upper.ID}, {2, "docs", foreign.ID}, {2, "Docs", 0},
      {1, "doc", 0},         {1, "docs ", 0},       {1, "%", 0},             {3, "docs", 0},
  };
  for (const auto& c : cases) {
    auto p = repo.FindByName(c.user, c.name);
    if (c.id == 0) {
      ASSERT_FALSE(p.has_value()) << c.user << " " << c.name;
      EXPECT_TRUE(p.error().IsNotFound()) << c.user << " " << c.name;
    } else {
      ASSERT_TRUE(p.has_value()) << c.user << " " << c.name;
      EXPECT_EQ(p->ID, c.id) << c.user << " " << c.name;
    }
  }
  EXPECT_EQ(repo.FindByID(upper.ID)->Name, "Docs");
  EXPECT_TRUE(repo.FindByID(99).error().IsNotFound());
}

TEST_F(ProjectRepoTest, ListFiltersOrderAndPaging) {
  // The trailing numbers are the ids a new database hands out in this order, and the table below
  // depends on them. Adding or moving a Make call shifts the expected ids and totals.
  Make(1, "alpha");      // 1
  Make(1, "Beta_1");     // 2
  Make(2, "betaX1");     // 3
  Make(1, "gamma");      // 4
  Make(2, "ALPHA two");  // 5

  const struct {
    const char* name;
    std::uint64_t user;
    std::string keyword;
    bool all;
    std::int64_t page, size;
    std::vector<std::uint64_t> ids;
    std::int64_t total;
  } cases[] = {
      {"own projects, newest first", 1, "", false, 1, 20, {4, 2, 1}, 3},
      {"all projects", 1, "", true, 1, 20, {5, 4, 3, 2, 1}, 5},
      {"all ignores the user", 99, "", true, 1, 20, {5, 4, 3, 2, 1}, 5},
      {"user without projects", 99, "", false, 1, 20, {}, 0},
      {"keyword ignores ASCII letter case", 1, "alpha", true, 1, 20, {5, 1}, 2},
      {"keyword: _ stays a wildcard", 1, "a_1", true, 1, 20, {3, 2}, 2},
      {"keyword within the user's projects", 2, "beta", false, 1, 20, {3}, 1},
      {"page 2", 1, "", true, 2, 2, {3, 2}, 5},
      {"last page", 1, "", true, 3, 2, {1}, 5},
      {"past the end: empty list, full total", 1, "", true, 4, 2, {}, 5},
  };
  for (const auto& c : cases) {
    // With all set and size 2, the five ids split into {5, 4}, {3, 2} and {1}; page 4 is empty but
    // total still says 5. The keyword a_1 finds "Beta_1" and also "betaX1", since the underscore
    // matches any one character.
    auto page = repo.List(c.user, c.keyword, c.all, c.page, c.size);
    ASSERT_TRUE(page.has_value()) << c.name << ": " << page.error().What();
    EXPECT_EQ(IDs(page->list), c.ids) << c.name;
    EXPECT_EQ(page->total, c.total) << c.name;
  }
}

TEST_F(ProjectRepoTest, UpdateWritesOnlyTheEditableColumns) {
  const Project other = Make(1, "other", "keep");
  Project stale = Make(1, "docs", "old text");
  AgeUpdatedAt(stale.ID);
  AgeUpdatedAt(other.ID);
  // Both projects were aged to the same moment, so this one value serves as the earlier time for
  // stale and, further down, as the unchanged time for other.
  const Time old = repo.FindByID(stale.ID)->UpdatedAt;
  // The counter moves after the record was read; the edit must not write the stale value back.
  ASSERT_TRUE(repo.UpdateStorageUsed(stale.ID, 500));

  // The first three fields are editable and must arrive, the empty description included. The next
  // three must be ignored: the counter stays at 500 from the direct update, not 999999, the status
  // at 1 and the owner at 1.
  stale.Name = "renamed";
  stale.Description = "";
  stale.StorageLimit = 42;
  stale.StorageUsed = 999999;
  stale.Status = 0;
  stale.UserID = 77;
  ASSERT_TRUE(repo.Update(stale));

  auto back = repo.FindByID(stale.ID);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->Name, "renamed");
  EXPECT_EQ(back->Description, "");
  EXPECT_EQ(back->StorageLimit, 42);
  EXPECT_EQ(back->StorageUsed, 500);
  EXPECT_EQ(back->Status, 1);
  EXPECT_EQ(back->UserID, 1u);
  EXPECT_GT(back->UpdatedAt, old);
  EXPECT_EQ(back->UpdatedAt, stale.UpdatedAt);
  EXPECT_EQ(back->CreatedAt, stale.CreatedAt);

  auto untouched = repo.FindByID(other.ID);
  EXPECT_EQ(untouched->Name, "other");
  EXPECT_EQ(untouched->Description, "keep");
  EXPECT_EQ(untouched->UpdatedAt, old);

  Project missing;
  missing.ID = 999;
  missing.Name = "x";
  // An update that matches no row is a success, so a caller who needs to know whether the project
  // exists must look it up.
  EXPECT_TRUE(repo.Update(missing));
}

TEST_F(ProjectRepoTest, DeleteAndListByUser) {
  const Project a = Make(1, "a");
  const Project b = Make(2, "b");
  const Project c = Make(1, "c");

  auto mine = repo.ListByUser(1);
  ASSERT_TRUE(mine.has_value());
  auto ids = IDs(*mine);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{a.ID, c.ID}));

  ASSERT_TRUE(repo.Delete(a.ID));
  EXPECT_TRUE(repo.FindByID(a.ID).error().IsNotFound());
  EXPECT_EQ(IDs(*repo.ListByUser(1)), (std::vector<std::uint64_t>{c.ID}));
  EXPECT_EQ(IDs(*repo.ListByUser(2)), (std::vector<std::uint64_t>{b.ID}));
  EXPECT_TRUE(repo.ListByUser(3)->empty());
  EXPECT_TRUE(repo.Delete(a.ID));

  // The name is free again, and ids are never handed out twice.
  const Project again = Make(1, "a");
  EXPECT_GT(again.ID, c.ID);
}

TEST_F(ProjectRepoTest, StorageUsedChangesRelativelyUnderConcurrency) {
  const Project p = Make(1, "busy");
  const Project idle = Make(1, "idle");
  AgeUpdatedAt(p.ID);
  const Time before = repo.FindByID(p.ID)->UpdatedAt;

  constexpr int kThreads = 8;
  constexpr int kRounds = 150;
  std::atomic<int> failures{0};
  // Odd threads take away a little of what even threads add, so negative deltas overlap with positive ones.
  auto delta = [](int t, int i) -> std::int64_t { return t % 2 == 0 ? 1000 + i : -(10 + i); };
  testutil::RunTogether(kThreads, [&](int t) {
    // Each thread has a repository of its own over the one shared database, so the additions have
    // to be made correct by the database and not by state inside a repository object.
    ProjectRepo own(db);
    for (int i = 0; i < kRounds; ++i)
      if (!own.UpdateStorageUsed(p.ID, delta(t, i))) ++failures;
  });
  ASSERT_EQ(failures.load(), 0);

  // The same deltas summed without threads: 4 * (150000 + 11175) from the even threads less 4 *
  // (1500 + 11175) from the odd ones gives 594000. A read-then-write update could lose some
  // additions and end elsewhere.
  std::int64_t expected = 0;
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kRounds; ++i) expected += delta(t, i);
  auto back = repo.FindByID(p.ID);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->StorageUsed, expected);
  EXPECT_EQ(back->UpdatedAt, before);
  EXPECT_EQ(repo.FindByID(idle.ID)->StorageUsed, 0);

  // Nothing clamps the counter.
  ASSERT_TRUE(repo.UpdateStorageUsed(idle.ID, -5));
  EXPECT_EQ(repo.FindByID(idle.ID)->StorageUsed, -5);
  EXPECT_TRUE(repo.UpdateStorageUsed(999, 7));
}

// ---- the counter that must stay within its quota, on projects and on users ----

namespace {

using AddWithinLimit = std::function<Result<bool>(std::uint64_t id, std::int64_t delta)>;

// A table name cannot be bound as a parameter, so it is joined into the statement; callers here
// pass the literals projects and users. Writing both columns directly lets a case start above its
// limit.
void SetCounter(Database& db, const std::string& table, std::uint64_t id, std::int64_t used, std::int64_t limit) {
  ASSERT_TRUE(orm::Exec(db, "UPDATE " + table + " SET storage_used = ?, storage_limit = ? WHERE id = ?",
                        {used, limit, id}));
}

std::int64_t Used(Database& db, const std::string& table, std::uint64_t id) {
  return orm::ScalarInt(db, "SELECT storage_used FROM " + table + " WHERE id = ?", {id}).value_or(-1);
}

// The rule behind the table: an addition is accepted when used + delta <= limit, whatever the sign
// of delta. So 150 - 10 = 140 against a limit of 100 is refused, while 50 - 10 = 40 passes.
void ExpectQuotaBoundaries(Database& db, const std::string& table, std::uint64_t id, std::uint64_t neighbour,
                           const AddWithinLimit& add) {
  const struct {
    std::int64_t used, limit, delta;
    bool added;
    std::int64_t after;
  } cases[] = {
      {0, 100, 100, true, 100},   // reaching the limit exactly is allowed
      {0, 100, 101, false, 0},    // one byte over is not
      {99, 100, 1, true, 100},
      {100, 100, 1, false, 100},
      {100, 100, 0, true, 100},   // an empty file still fits a full quota
      {150, 100, 0, false, 150},  // a limit lowered below the counter admits nothing
      {150, 100, -10, false, 150},  // lowering is UpdateStorageUsed's job
      {50, 100, -10, true, 40},
      {0, 0, 1, false, 0},
      {kDefaultProjectLimit - 1, kDefaultProjectLimit, 1, true, kDefaultProjectLimit},
      {kDefaultProjectLimit - 1, kDefaultProjectLimit, 2, false, kDefaultProjectLimit - 1},
  };
  for (const auto& c : cases) {
    SetCounter(db, table, id, c.used, c.limit);
    SetCounter(db, table, neighbour, 0, 1000);
    auto added = add(id, c.delta);
    ASSERT_TRUE(added.has_value()) << table << ": " << added.error().What();
    EXPECT_EQ(*added, c.added) << table << " used " << c.used << " limit " << c.limit << " delta " << c.delta;
    EXPECT_EQ(Used(db, table, id), c.after) << table << " used " << c.used << " limit " << c.limit << " delta "
                                            << c.delta;
    EXPECT_EQ(Used(db, table, neighbour), 0) << table;
  }
  auto missing = add(999999, 1);
  // Refusal is an ordinary false, not an error; an unknown id is answered in the same way as a
  // full quota.
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(*missing);
}

// Many threads race for the last bytes of a quota: the counter ends at exactly the sum of the additions that
// were accepted, never beyond the limit.
void ExpectQuotaHoldsUnderConcurrency(Database& db, const std::string& table, std::uint64_t id,
                                      const std::function<AddWithinLimit()>& makeAdd) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 40;

  // Equal additions: exactly floor(limit / size) of them fit.
  SetCounter(db, table, id, 0, 1000);
  std::atomic<int> accepted{0}, failures{0};
  testutil::RunTogether(kThreads, [&](int) {
    const AddWithinLimit add = makeAdd();
    for (int i = 0; i < kRounds; ++i) {
      auto r = add(id, 7);
      if (!r) ++failures;
      else if (*r) ++accepted;
    }
  });
  ASSERT_EQ(failures.load(), 0) << table;
  // 142 * 7 = 994, and one more would make 1001. The 320 attempts ask for 2240, so the quota is
  // certain to run out whatever the order of the threads.
  EXPECT_EQ(accepted.load(), 142) << table;
  EXPECT_EQ(Used(db, table, id), 994) << table;

  // Unequal additions, far more than fit: what was accepted is what is stored, and since some addition was
  // refused, the counter came within the largest addition of the limit.
  constexpr std::int64_t kLimit = 5000;
  SetCounter(db, table, id, 0, kLimit);
  std::atomic<std::int64_t> acceptedBytes{0};
  testutil::RunTogether(kThreads, [&](int t) {
    const AddWithinLimit add = makeAdd();
    // Sizes run from 13 for thread 0 to 104 for thread 7; 40 rounds of each ask for 18720 in total
    // against 5000, so refusals are certain.
    const std::int64_t size = 13 * (t + 1);
    for (int i = 0; i < kRounds; ++i) {
      auto r = add(id, size);
      if (!r) ++failures;
      else if (*r) acceptedBytes += size;
    }
  });
  ASSERT_EQ(failures.load(), 0) << table;
  const std::int64_t used = Used(db, table, id);
  EXPECT_EQ(used, acceptedBytes.load()) << table;
  EXPECT_LE(used, kLimit) << table;
  // The largest addition is 104. A refusal means used + size > 5000 at that moment, and the
  // counter never falls here, so it must end above 4896.
  EXPECT_GT(used, kLimit - 13 * kThreads) << table;
}

}  // namespace

TEST_F(ProjectRepoTest, AddStorageWithinLimitStopsAtTheQuota) {
  const Project p = Make(1, "quota");
  const Project neighbour = Make(1, "neighbour");
  AgeUpdatedAt(p.ID);
  const Time before = repo.FindByID(p.ID)->UpdatedAt;

  ExpectQuotaBoundaries(*db, "projects", p.ID, neighbour.ID,
                        [&](std::uint64_t id, std::int64_t delta) { return repo.AddStorageWithinLimit(id, delta); });
  ExpectQuotaHoldsUnderConcurrency(*db, "projects", p.ID, [&]() -> AddWithinLimit {
    // The returned function shares ownership of the repository, which keeps it alive after this
    // factory has returned and lets std::function copy it.
    auto own = std::make_shared<ProjectRepo>(db);
    return [own](std::uint64_t id, std::int64_t delta) { return own->AddStorageWithinLimit(id, delta); };
  });
  EXPECT_EQ(repo.FindByID(p.ID)->UpdatedAt, before);  // a counter update leaves updated_at alone
}

// The users table has the same storage_used and storage_limit columns as projects, so the same
// helpers apply. Here too the accepted additions must leave updated_at at its aged value.
TEST(UserRepoQuota, AddStorageWithinLimitStopsAtTheQuota) {
  testutil::TempDir dir;
  auto db = testutil::OpenMigrated(dir, true);
  UserRepo repo(db);
  auto make = [&](const std::string& name) {
    User u;
    u.Username = name;
    u.Email = name + "@x.io";
    u.PasswordHash = "h";
    EXPECT_TRUE(repo.Create(u));
    return u;
  };
  const User u = make("uploader");
  const User neighbour = make("neighbour");
  ASSERT_TRUE(orm::Exec(*db, "UPDATE users SET updated_at = ? WHERE id = ?", {"2001-01-01 00:00:00+00:00", u.ID}));
  const Time before = repo.FindByID(u.ID)->UpdatedAt;

  ExpectQuotaBoundaries(*db, "users", u.ID, neighbour.ID,
                        [&](std::uint64_t id, std::int64_t delta) { return repo.AddStorageWithinLimit(id, delta); });
  ExpectQuotaHoldsUnderConcurrency(*db, "users", u.ID, [&]() -> AddWithinLimit {
    auto own = std::make_shared<UserRepo>(db);
    return [own](std::uint64_t id, std::int64_t delta) { return own->AddStorageWithinLimit(id, delta); };
  });
  EXPECT_EQ(repo.FindByID(u.ID)->UpdatedAt, before);
}
