/*
 * Runs the file, temporary link and traffic repositories against a real migrated database in a
 * temporary directory, with no server in front. Each test starts with empty tables, so generated
 * ids begin at 1 and can be written into the expectations as numbers. Rows are made through the
 * repository under test; direct SQL is used where a state cannot be reached that way, such as an
 * old timestamp. The concurrency tests share one Database between threads and check that counters
 * are raised by the database itself and not by reading and writing back.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <latch>
#include <thread>
#include <vector>

#include "repository/file.hpp"
#include "repository/orm.hpp"
#include "repository/project.hpp"
#include "support/run_together.hpp"
#include "support/test_db.hpp"

using namespace corvessa;
using namespace corvessa::repository;

namespace {

// A fixed time far in the past, in the stored format, so that any later write to updated_at is
// visible without waiting for the clock.
constexpr const char* kOldStamp = "2001-01-01 00:00:00+00:00";

// Keeps the order of the rows, for queries whose order is part of what is tested. Where no order
// is promised, SortedIDs is used.
template <class R>
std::vector<std::uint64_t> IDs(const std::vector<R>& rows) {
  std::vector<std::uint64_t> ids;
  for (const auto& r : rows) ids.push_back(r.ID);
  return ids;
}

template <class R>
std::vector<std::uint64_t> SortedIDs(const std::vector<R>& rows) {
  auto ids = IDs(rows);
  std::sort(ids.begin(), ids.end());
  return ids;
}

// The tests share no state: directory, database and repository are new for each of them.
class FileRepoTest : public ::testing::Test {
 protected:
  // Declared before db so that it is destroyed after it: the database is released before its
  // directory goes away.
  testutil::TempDir dir;
  std::shared_ptr<Database> db = testutil::OpenMigrated(dir, true);
  FileRepo repo{db};

  // Create writes the new id into p, so the returned project can be used as a parent at once.
  Project MakeProject(std::uint64_t user, const std::string& name) {
    Project p;
    p.UserID = user;
    p.Name = name;
    EXPECT_TRUE(ProjectRepo(db).Create(p)) << name;
    return p;
  }

  // The defaults give an active file of 10 bytes with visibility 1. An empty stored path becomes
  // "blobs/" plus the name, so a row without a blob has to be made with SQL afterwards. For a
  // trashed file the returned struct is the one from before the move; read the row again to see
  // its status.
  File MakeFile(std::uint64_t project, std::uint64_t user, const std::string& name, std::int8_t visibility = 1,
                bool trashed = false, std::int64_t size = 10, const std::string& md5 = "",
                const std::string& stored = "") {
    File f;
    f.ProjectID = project;
    f.UserID = user;
    f.Filename = name;
    f.StoredPath = stored.empty() ? "blobs/" + name : stored;
    f.Size = size;
    f.MimeType = "text/plain";
    f.MD5 = md5;
    f.Visibility = visibility;
    EXPECT_TRUE(repo.Create(f)) << name;
    // A zero status would take the column default on insert, so the recycle bin is reached the usual way.
    if (trashed) {
      EXPECT_TRUE(repo.SoftDelete(f.ID)) << name;
    }
    return f;
  }

  // Goes past the repository because its own writes would stamp the present time.
  void AgeUpdatedAt(std::uint64_t id) {
    ASSERT_TRUE(orm::Exec(*db, "UPDATE files SET updated_at = ? WHERE id = ?", {kOldStamp, id}));
  }
};

}  // namespace

// Create must fill in the struct it is given: the id, the column defaults and the times. The
// fields left unset here are the ones the defaults are checked on.
TEST_F(FileRepoTest, CreateTakesDefaultsAndFindByIDLeavesTheProjectOut) {
  const Project p = MakeProject(1, "p");
  File f;
  f.ProjectID = p.ID;
  f.UserID = 1;
  f.Filename = "a.txt";
  f.StoredPath = "blobs/ab/abc";
  f.Size = 3;
  ASSERT_TRUE(repo.Create(f));
  // The first row of a fresh table.
  EXPECT_EQ(f.ID, 1u);
  EXPECT_EQ(f.StorageType, 1);
  EXPECT_EQ(f.Visibility, 1);
  EXPECT_EQ(f.Status, 1);
  EXPECT_FALSE(f.CreatedAt.IsZero());
  EXPECT_EQ(f.UpdatedAt, f.CreatedAt);

  auto back = repo.FindByID(f.ID);
  ASSERT_TRUE(back.has_value()) << back.error().What();
  EXPECT_EQ(back->StoredPath, "blobs/ab/abc");
  EXPECT_EQ(back->StorageType, 1);
  EXPECT_EQ(back->Status, 1);
  EXPECT_EQ(back->DownloadCount, 0);
  EXPECT_FALSE(back->DeletedAt.has_value());
  EXPECT_EQ(back->CreatedAt, f.CreatedAt);
  // FindByID leaves the project unloaded even though ProjectID names an existing one; List is the
  // call that loads it.
  EXPECT_FALSE(back->Project.has_value());

  auto missing = repo.FindByID(99);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().IsNotFound());
}

// One set of 13 files serves all cases. The names are chosen so that each filter has near misses,
// such as "docsa.txt" and "docs2/c.txt" for the prefix "docs".
TEST_F(FileRepoTest, ListFiltersOrderAndPaging) {
  const Project p1 = MakeProject(1, "one");
  const Project p2 = MakeProject(2, "two");
  // The trailing numbers are the ids the rows get in order of insertion; the table below refers to
  // them, so a new file belongs at the end.
  MakeFile(p1.ID, 1, "docs");               // 1
  MakeFile(p1.ID, 1, "docs/a.txt", 2);      // 2
  MakeFile(p1.ID, 1, "docs/x/b.txt");       // 3
  MakeFile(p1.ID, 1, "docsa.txt");          // 4
  MakeFile(p1.ID, 1, "docs2/c.txt", 2);     // 5
  MakeFile(p1.ID, 1, "a/b");                // 6
  MakeFile(p1.ID, 1, "a/bc");               // 7
  MakeFile(p1.ID, 1, "a/b/c.txt");          // 8
  MakeFile(p1.ID, 1, "a/bc/d.txt");         // 9
  MakeFile(p2.ID, 2, "Report_1.PDF");       // 10
  MakeFile(p2.ID, 2, "reportX1.pdf", 2);    // 11
  MakeFile(p1.ID, 1, "docs/old.txt", 2, true);  // 12, in the recycle bin
  MakeFile(p2.ID, 2, "report-old.pdf", 1, true);  // 13, in the recycle bin

  // Builds a filter from the defaults and lets the lambda change just the fields that matter to
  // the case.
  auto f = [](auto set) {
    FileListFilter x;
    set(x);
    return x;
  };
  // The total counts all matches and does not depend on the page: with 11 active files and pages
  // of 3, page 4 holds the last two, while page 9 is empty and still reports 11.
  const struct {
    const char* name;
    FileListFilter filter;
    std::vector<std::uint64_t> ids;
    std::int64_t total;
  } cases[] = {
      {"active files, newest first", {}, {11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1}, 11},
      {"recycle bin only", f([](auto& x) { x.Trashed = true; }), {13, 12}, 2},
      {"owner", f([](auto& x) { x.UserID = 2; }), {11, 10}, 2},
      {"owner in the recycle bin", f([](auto& x) { x.UserID = 2; x.Trashed = true; }), {13}, 1},
      {"project", f([&](auto& x) { x.ProjectID = p2.ID; }), {11, 10}, 2},
      {"name ignores ASCII letter case", f([](auto& x) { x.Filename = "REPORT"; }), {11, 10}, 2},
      {"name: _ stays a wildcard", f([](auto& x) { x.Filename = "t_1"; }), {11, 10}, 2},
      {"name: % stays a wildcard", f([](auto& x) { x.Filename = "a%t"; }), {9, 8, 4, 2}, 4},
      {"name substring", f([](auto& x) { x.Filename = "/b"; }), {9, 8, 7, 6, 3}, 5},
      {"prefix: the name itself and everything below it", f([](auto& x) { x.Prefix = "docs"; }), {3, 2, 1}, 3},
      {"prefix in the recycle bin", f([](auto& x) { x.Prefix = "docs"; x.Trashed = true; }), {12}, 1},
      {"prefix leaves the sibling folder out", f([](auto& x) { x.Prefix = "a/b"; }), {8, 6}, 2},
      {"prefix of the sibling folder", f([](auto& x) { x.Prefix = "a/bc"; }), {9, 7}, 2},
      {"prefix is compared exactly", f([](auto& x) { x.Prefix = "doc"; }), {}, 0},
      {"visibility 2", f([](auto& x) { x.Visibility = 2; }), {11, 5, 2}, 3},
      {"visibility 1", f([](auto& x) { x.Visibility = 1; }), {10, 9, 8, 7, 6, 4, 3, 1}, 8},
      {"visibility 0 does not filter", f([](auto& x) { x.Visibility = 0; }), {11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1}, 11},
      {"negative visibility does not filter", f([](auto& x) { x.Visibility = -1; }),
       {11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1}, 11},
      {"all combined",
       f([&](auto& x) {
         // Of the files below "docs", two of user 1 have visibility 2: 2 and 12. File 12 is in the
         // recycle bin, so 2 is left.
         x.UserID = 1;
         x.ProjectID = p1.ID;
         x.Prefix = "docs";
         x.Filename = "A";
         x.Visibility = 2;
       }),
       {2},
       1},
      {"page 2 of 4", f([](auto& x) { x.Page = 2; x.PageSize = 3; }), {8, 7, 6}, 11},
      {"last page holds the rest", f([](auto& x) { x.Page = 4; x.PageSize = 3; }), {2, 1}, 11},
      {"past the end: empty list, full total", f([](auto& x) { x.Page = 9; x.PageSize = 3; }), {}, 11},
  };
  for (const auto& c : cases) {
    auto page = repo.List(c.filter);
    ASSERT_TRUE(page.has_value()) << c.name << ": " << page.error().What();
    // Compares the order too, not just which ids were found.
    EXPECT_EQ(IDs(page->list), c.ids) << c.name;
    EXPECT_EQ(page->total, c.total) << c.name;
  }
}

// A file keeps its place in the list when its project is gone or never existed; the project is
// then left empty and the file is not dropped.
TEST_F(FileRepoTest, ListLoadsEachFilesProject) {
  const Project p1 = MakeProject(1, "one");
  const Project p2 = MakeProject(2, "two");
  const Project gone = MakeProject(1, "gone");
  MakeFile(p1.ID, 1, "a");
  MakeFile(p2.ID, 2, "b");
  MakeFile(gone.ID, 1, "c");
  MakeFile(p1.ID, 1, "d");
  MakeFile(4242, 1, "e");  // a project that never existed
  // Deletes the project row alone. The file "c" stays and points at a project that can no longer
  // be loaded.
  ASSERT_TRUE(ProjectRepo(db).Delete(gone.ID));
  // A value other than the default shows that the column is really read.
  ASSERT_TRUE(orm::Exec(*db, "UPDATE projects SET storage_used = 77 WHERE id = ?", {p2.ID}));

  auto page = repo.List({});
  ASSERT_TRUE(page.has_value()) << page.error().What();
  ASSERT_EQ(page->list.size(), 5u);
  // Newest first, so the reverse of the order in which the files were made.
  const struct {
    const char* file;
    std::uint64_t project;  // 0 = none loaded
  } want[] = {{"e", 0}, {"d", p1.ID}, {"c", 0}, {"b", p2.ID}, {"a", p1.ID}};
  for (std::size_t i = 0; i < page->list.size(); ++i) {
    const File& file = page->list[i];
    EXPECT_EQ(file.Filename, want[i].file);
    if (want[i].project == 0) {
      EXPECT_FALSE(file.Project.has_value()) << file.Filename;
    } else {
      // Stops the test here, because the next lines read through the optional.
      ASSERT_TRUE(file.Project.has_value()) << file.Filename;
      EXPECT_EQ(file.Project->ID, want[i].project);
      EXPECT_EQ(file.Project->ID, file.ProjectID);
    }
  }
  // The whole project row comes along, not only its id.
  EXPECT_EQ(page->list[3].Project->Name, "two");
  EXPECT_EQ(page->list[3].Project->UserID, 2u);
  EXPECT_EQ(page->list[3].Project->StorageUsed, 77);

  // An empty page loads nothing and is still a list.
  FileListFilter none;
  none.UserID = 99;
  auto empty = repo.List(none);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->list.empty());
  EXPECT_EQ(empty->total, 0);
}

// Both moves set status, deleted_at and updated_at together, and the test checks them as a unit.
// created_at must stay as it was.
TEST_F(FileRepoTest, SoftDeleteAndRestoreMoveThroughTheRecycleBin) {
  const File f = MakeFile(1, 1, "a.txt");
  const File other = MakeFile(1, 1, "b.txt");
  // Both rows are aged so that a fresh updated_at stands out on the first, and an unwanted one on
  // the second.
  AgeUpdatedAt(f.ID);
  AgeUpdatedAt(other.ID);
  const Time old = repo.FindByID(f.ID)->UpdatedAt;

  const Time before = Now();
  ASSERT_TRUE(repo.SoftDelete(f.ID));
  auto trashed = repo.FindByID(f.ID);
  ASSERT_TRUE(trashed.has_value());
  EXPECT_EQ(trashed->Status, 0);
  ASSERT_TRUE(trashed->DeletedAt.has_value());
  EXPECT_GE(*trashed->DeletedAt, before);
  // The two fields get the same instant, not two separate readings of the clock.
  EXPECT_EQ(trashed->UpdatedAt, *trashed->DeletedAt);
  EXPECT_EQ(trashed->CreatedAt, f.CreatedAt);

  ASSERT_TRUE(repo.Restore(f.ID));
  auto restored = repo.FindByID(f.ID);
  ASSERT_TRUE(restored.has_value());
  EXPECT_EQ(restored->Status, 1);
  EXPECT_FALSE(restored->DeletedAt.has_value());
  // Not strictly greater, since the clock may give the same value for two quick calls. The
  // comparison with the aged time below is strict.
  EXPECT_GE(restored->UpdatedAt, trashed->UpdatedAt);
  EXPECT_GT(restored->UpdatedAt, old);

  // Only the row with that id changed, and an id naming no row is no error.
  auto untouched = repo.FindByID(other.ID);
  // Would fail if a move lacked its condition on the id.
  EXPECT_EQ(untouched->Status, 1);
  EXPECT_EQ(untouched->UpdatedAt, old);
  EXPECT_TRUE(repo.SoftDelete(999));
  EXPECT_TRUE(repo.Restore(999));
}

// Unlike SoftDelete this leaves no row, not even in the recycle bin. Deleting the same id a second
// time is no error.
TEST_F(FileRepoTest, DeleteRemovesTheRowForGood) {
  const File gone = MakeFile(1, 1, "gone", 1, true);
  const File stays = MakeFile(1, 1, "stays");
  ASSERT_TRUE(repo.Delete(gone.ID));
  EXPECT_TRUE(repo.FindByID(gone.ID).error().IsNotFound());
  EXPECT_TRUE(repo.FindByID(stays.ID).has_value());
  FileListFilter bin;
  bin.Trashed = true;
  EXPECT_EQ(repo.List(bin)->total, 0);
  EXPECT_TRUE(repo.Delete(gone.ID));
}

// Blobs are shared by content, so both lookups must ignore owner and status; a blob in use only by
// another user's trashed file would otherwise be taken for free.
TEST_F(FileRepoTest, BlobLookupsSeeEveryStatusAndOwner) {
  const std::string md5 = "0123456789abcdef0123456789abcdef";
  // The helper replaces the empty path with "blobs/no-blob", which is why the next statement
  // clears it. Being the first row, it has id 1.
  MakeFile(1, 1, "no-blob", 1, false, 5, md5, "");
  ASSERT_TRUE(orm::Exec(*db, "UPDATE files SET stored_path = '' WHERE id = 1"));  // older, but without a blob
  const File oldest = MakeFile(2, 2, "theirs", 1, true, 5, md5, "blobs/01/" + md5);  // another owner, trashed
  MakeFile(1, 1, "mine", 1, false, 5, md5, "blobs/01/" + md5);
  MakeFile(1, 1, "unrelated", 1, false, 5, "ffffffffffffffffffffffffffffffff", "blobs/ff/x");

  auto found = repo.FindByMD5AndPath(md5);
  ASSERT_TRUE(found.has_value()) << found.error().What();
  // The oldest record with this MD5 and a stored path wins over the newer "mine".
  EXPECT_EQ(found->ID, oldest.ID);
  EXPECT_EQ(found->StoredPath, "blobs/01/" + md5);

  for (const std::string& unknown : {std::string("00000000000000000000000000000000"), std::string("")}) {
    auto none = repo.FindByMD5AndPath(unknown);
    ASSERT_FALSE(none.has_value()) << unknown;
    EXPECT_TRUE(none.error().IsNotFound()) << unknown;
  }

  // A blob still held only by a record in the recycle bin is counted as in use.
  EXPECT_EQ(*repo.CountByStoredPath("blobs/01/" + md5), 2);
  // Id 3 is "mine", the active one of the two records, so the count of 1 that is left comes from
  // the trashed record.
  ASSERT_TRUE(repo.Delete(3));
  EXPECT_EQ(*repo.CountByStoredPath("blobs/01/" + md5), 1);
  EXPECT_EQ(*repo.CountByStoredPath("blobs/01/nothing"), 0);
}

// Trashed files are included because callers that clean up after a project or a user need every
// record. Each query has one active and one trashed row to find.
TEST_F(FileRepoTest, ListByProjectAndUserTakeEveryStatus) {
  MakeFile(1, 1, "a");            // 1
  MakeFile(1, 2, "b", 1, true);   // 2
  MakeFile(2, 1, "c", 1, true);   // 3
  MakeFile(2, 2, "d");            // 4

  // All queries run while the table is being built, before the first check; none of them changes a
  // row.
  const struct {
    const char* name;
    Result<std::vector<File>> rows;
    std::vector<std::uint64_t> ids;
  } cases[] = {
      {"project 1", repo.ListByProject(1), {1, 2}},
      {"project 2", repo.ListByProject(2), {3, 4}},
      {"project without files", repo.ListByProject(3), {}},
      {"user 1", repo.ListByUser(1), {1, 3}},
      {"user 2", repo.ListByUser(2), {2, 4}},
      {"user without files", repo.ListByUser(3), {}},
  };
  // The results are sorted before they are compared, as neither call is held to an order here.
  for (const auto& c : cases) {
    ASSERT_TRUE(c.rows.has_value()) << c.name;
    EXPECT_EQ(SortedIDs(*c.rows), c.ids) << c.name;
  }
}

// Files in the recycle bin add to neither number, and a project or user without active files gives
// zeros and no error.
TEST_F(FileRepoTest, StatsCountAndSumActiveFilesOnly) {
  MakeFile(1, 1, "a", 1, false, 100);
  MakeFile(1, 1, "b", 2, false, 23);
  MakeFile(1, 1, "c", 1, true, 1000);   // recycle bin
  MakeFile(2, 1, "d", 1, false, 5);
  MakeFile(2, 2, "e", 1, false, 7);
  MakeFile(3, 3, "f", 1, true, 9);     // user 3 and project 3 hold only trashed files
  MakeFile(4, 1, "g", 1, false, 0);    // an empty file still counts

  // Project 1 has a and b: 100 + 23 = 123, without the trashed 1000. User 1 has a, b, d and g: 100
  // + 23 + 5 + 0 = 128, so the empty file raises the count to 4 but not the size.
  const struct {
    const char* name;
    Result<FileStats> stats;
    std::int64_t count, size;
  } cases[] = {
      {"project 1", repo.StatsByProject(1), 2, 123},
      {"project 2", repo.StatsByProject(2), 2, 12},
      {"project with only trashed files", repo.StatsByProject(3), 0, 0},
      {"project with an empty file", repo.StatsByProject(4), 1, 0},
      {"project without files", repo.StatsByProject(99), 0, 0},
      {"user 1", repo.StatsByUser(1), 4, 128},
      {"user 2", repo.StatsByUser(2), 1, 7},
      {"user with only trashed files", repo.StatsByUser(3), 0, 0},
      {"user without files", repo.StatsByUser(99), 0, 0},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.stats.has_value()) << c.name << ": " << c.stats.error().What();
    EXPECT_EQ(c.stats->Count, c.count) << c.name;
    EXPECT_EQ(c.stats->Size, c.size) << c.name;
  }
}

// If the new count were computed in the program, two threads could read the same value and one
// step would be lost. The exact sum at the end rules that out.
TEST_F(FileRepoTest, DownloadCountIsRaisedInTheDatabaseUnderConcurrency) {
  const File f = MakeFile(1, 1, "popular");
  const File other = MakeFile(1, 1, "quiet");
  // Aged so that a raise that touched updated_at would be noticed.
  AgeUpdatedAt(f.ID);
  const Time before = repo.FindByID(f.ID)->UpdatedAt;

  constexpr int kThreads = 8;
  constexpr int kRounds = 100;
  std::atomic<int> failures{0};
  // Each thread has its own repository, but all of them share one Database.
  testutil::RunTogether(kThreads, [&](int) {
    FileRepo own(db);
    for (int i = 0; i < kRounds; ++i)
      if (!own.IncrDownloadCount(f.ID)) ++failures;
  });
  // Checked first, so that a failed statement is not mistaken for a lost step.
  ASSERT_EQ(failures.load(), 0);

  auto back = repo.FindByID(f.ID);
  ASSERT_TRUE(back.has_value());
  // 8 threads with 100 rounds each make 800.
  EXPECT_EQ(back->DownloadCount, kThreads * kRounds);
  // A download is no change to the file; if the time moved, caches and resumed downloads that rely
  // on it would be invalidated.
  EXPECT_EQ(back->UpdatedAt, before);
  EXPECT_EQ(repo.FindByID(other.ID)->DownloadCount, 0);
  EXPECT_TRUE(repo.IncrDownloadCount(999));
}

// ---- temporary links ----

namespace {

// The same setup as for files. The links name files that do not exist, which these tests can do
// because the repository is used alone.
class TempLinkRepoTest : public ::testing::Test {
 protected:
  testutil::TempDir dir;
  std::shared_ptr<Database> db = testutil::OpenMigrated(dir, true);
  TempLinkRepo repo{db};

  // A maxCount of 0 means no limit. The link expires in an hour, although no test here looks at
  // the expiry.
  TempLink Make(std::uint64_t file, const std::string& token, std::int64_t maxCount = 0) {
    TempLink l;
    l.FileID = file;
    l.UserID = 1;
    l.Token = token;
    l.MaxCount = maxCount;
    l.ExpiresAt = Now();
    l.ExpiresAt.sec += 3600;
    EXPECT_TRUE(repo.Create(l)) << token;
    return l;
  }
};

}  // namespace

// Checks that a link comes back as it was stored, that the token is matched exactly, and that it
// cannot be used twice.
TEST_F(TempLinkRepoTest, CreateAndFindByExactToken) {
  TempLink l;
  l.FileID = 5;
  l.UserID = 2;
  l.Token = "TokenAbc";
  l.Password = "hash";
  l.ExpiresAt = InLocalZone(Now().sec + 600);
  ASSERT_TRUE(repo.Create(l));
  EXPECT_EQ(l.ID, 1u);
  EXPECT_FALSE(l.CreatedAt.IsZero());

  auto back = repo.FindByToken("TokenAbc");
  ASSERT_TRUE(back.has_value()) << back.error().What();
  EXPECT_EQ(back->ID, l.ID);
  EXPECT_EQ(back->FileID, 5u);
  EXPECT_EQ(back->Password, "hash");
  EXPECT_EQ(back->MaxCount, 0);
  EXPECT_EQ(back->UsedCount, 0);
  EXPECT_EQ(back->ExpiresAt, l.ExpiresAt);
  EXPECT_EQ(back->CreatedAt, l.CreatedAt);

  // Differences in case, length and trailing space must not match, and "%" must not act as a
  // wildcard, or a link could be found without its token.
  for (const char* other : {"tokenabc", "TokenAb", "TokenAbc ", "%", ""}) {
    auto none = repo.FindByToken(other);
    ASSERT_FALSE(none.has_value()) << other;
    EXPECT_TRUE(none.error().IsNotFound()) << other;
  }

  // The token is unique.
  TempLink dup = l;
  // With the id cleared the insert would get a new one, so the token is the only thing that can
  // collide.
  dup.ID = 0;
  auto st = repo.Create(dup);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().kind, ErrorKind::Database);
}

// Each round uses both links, so the one without a limit must count every call while the capped
// one stops at 3 of 480.
TEST_F(TempLinkRepoTest, UsesAreCountedInTheDatabaseUnderConcurrency) {
  const TempLink l = Make(1, "busy");
  const TempLink capped = Make(1, "capped", 3);
  Make(1, "idle");

  constexpr int kThreads = 8;
  constexpr int kRounds = 60;
  std::atomic<int> failures{0};
  std::atomic<int> cappedUses{0};
  testutil::RunTogether(kThreads, [&](int) {
    TempLinkRepo own(db);
    for (int i = 0; i < kRounds; ++i) {
      // IncrUsed has two layers: an error means the statement failed, while a false value means
      // the use was not granted. For the link without a limit either is a failure; for the capped
      // one false is the expected answer once the limit is reached.
      if (auto counted = own.IncrUsed(l.ID); !counted || !*counted) ++failures;
      auto counted = own.IncrUsed(capped.ID);
      if (!counted) ++failures;
      else if (*counted) ++cappedUses;
    }
  });
  ASSERT_EQ(failures.load(), 0);
  // 8 times 60, so 480.
  EXPECT_EQ(repo.FindByToken("busy")->UsedCount, kThreads * kRounds);
  // The limit is checked in the same statement, so parallel uses never pass it together.
  EXPECT_EQ(cappedUses.load(), 3);
  EXPECT_EQ(repo.FindByToken("capped")->UsedCount, 3);
  EXPECT_EQ(repo.FindByToken("idle")->UsedCount, 0);
  // An unknown id is answered like a used-up link: no error, but no use granted.
  auto none = repo.IncrUsed(999);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(*none);
}

// Removes two of three links in one call. Repeating it, or naming a file without links, is no
// error.
TEST_F(TempLinkRepoTest, DeleteByFileRemovesOnlyThatFilesLinks) {
  Make(1, "a");
  Make(2, "b");
  Make(1, "c");
  ASSERT_TRUE(repo.DeleteByFile(1));
  EXPECT_TRUE(repo.FindByToken("a").error().IsNotFound());
  EXPECT_TRUE(repo.FindByToken("c").error().IsNotFound());
  EXPECT_TRUE(repo.FindByToken("b").has_value());
  EXPECT_TRUE(repo.DeleteByFile(1));
  EXPECT_TRUE(repo.DeleteByFile(42));
  // The third argument is an empty list of values to go with the empty condition: all links are
  // counted, and "b" is the one left.
  EXPECT_EQ(*orm::Count<TempLink>(*db, "", {}), 1);
}

// ---- traffic ----

namespace {

// Entries are placed by their age in days, so the tests do not depend on the date on which they
// run.
class TrafficRepoTest : public ::testing::Test {
 protected:
  testutil::TempDir dir;
  std::shared_ptr<Database> db = testutil::OpenMigrated(dir, true);
  TrafficRepo repo{db};
  // Read once per test: Add and UTCDate count back from the same instant and cannot disagree when
  // midnight passes during the run.
  const std::int64_t now = Now().sec;

  // An entry stamped `days` days before now, in the server's zone as the server writes it.
  void Add(std::uint64_t user, std::int8_t type, std::int64_t size, std::int64_t days) {
    TrafficLog t;
    t.UserID = user;
    t.ProjectID = 1;
    t.FileID = 1;
    t.Type = type;
    t.Size = size;
    t.IP = "10.0.0.1";
    t.CreatedAt = InLocalZone(now - days * 86400);
    ASSERT_TRUE(repo.Create(t));
  }

  // The UTC calendar date of the instant `days` days before now.
  std::string UTCDate(std::int64_t days) const {
    // The offset is set to 0 explicitly so that the date is the UTC one, whatever zone the server
    // uses. This is the date by which DailyStats groups.
    Time t;
    t.sec = now - days * 86400;
    t.offset = 0;
    return FormatDate(t);
  }
};

}  // namespace

// A time set by the caller is kept as it is; an entry without one is stamped with the present
// time.
TEST_F(TrafficRepoTest, CreateKeepsTheGivenTime) {
  TrafficLog t;
  t.UserID = 1;
  t.Type = 2;
  t.Size = 9;
  // The second argument adds a fraction of a second, which must survive the round trip.
  t.CreatedAt = InLocalZone(1700000000, 250000000);
  ASSERT_TRUE(repo.Create(t));
  auto back = orm::First<TrafficLog>(*db, "id = ?", {t.ID});
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->CreatedAt, t.CreatedAt);
  EXPECT_EQ(back->Size, 9);

  TrafficLog unstamped;
  unstamped.UserID = 1;
  unstamped.Type = 1;
  unstamped.Size = 1;
  ASSERT_TRUE(repo.Create(unstamped));
  // A tolerance of five seconds allows for a slow run.
  EXPECT_LE(std::abs(orm::First<TrafficLog>(*db, "id = ?", {unstamped.ID})->CreatedAt.sec - Now().sec), 5);
}

// The result has one row per date and type, newest date first. Seven entries leave four rows: the
// two uploads merge, and the old one and the other user's fall away.
TEST_F(TrafficRepoTest, DailyStatsGroupsByDateAndType) {
  Add(1, 1, 70, 1);
  Add(1, 1, 50, 1);  // two uploads on one day: one row, sizes summed
  Add(1, 2, 50, 1);
  Add(1, 2, 5, 3);
  Add(1, 1, 8, 12);
  Add(1, 1, 1000, 45);  // outside a 30-day window
  Add(2, 1, 999, 1);    // another user

  auto rows = repo.DailyStats(1, 30);
  ASSERT_TRUE(rows.has_value()) << rows.error().What();
  ASSERT_EQ(rows->size(), 4u);
  // Within one date the order of the two types is not fixed.
  std::vector<DailyTraffic> day1(rows->begin(), rows->begin() + 2);
  // Sorted on a copy by type, so that the first two rows can be compared in a fixed order.
  std::sort(day1.begin(), day1.end(), [](const auto& a, const auto& b) { return a.Type < b.Type; });
  const struct {
    // A reference into rows or day1; both outlive the table.
    const DailyTraffic& row;
    std::string date;
    std::int64_t type, size, count;
  } want[] = {
      {day1[0], UTCDate(1), 1, 120, 2},
      {day1[1], UTCDate(1), 2, 50, 1},
      {(*rows)[2], UTCDate(3), 2, 5, 1},
      {(*rows)[3], UTCDate(12), 1, 8, 1},
  };
  for (const auto& w : want) {
    EXPECT_EQ(w.row.Date, w.date);
    EXPECT_EQ(w.row.Type, w.type) << w.date;
    EXPECT_EQ(w.row.Size, w.size) << w.date;
    EXPECT_EQ(w.row.Count, w.count) << w.date;
  }

  // A longer window reaches the old entry; a short one only the recent days.
  auto longer = repo.DailyStats(1, 60);
  ASSERT_TRUE(longer.has_value());
  // The entry from 45 days ago comes on top of the four and, as the oldest, is last.
  ASSERT_EQ(longer->size(), 5u);
  EXPECT_EQ(longer->back().Date, UTCDate(45));
  EXPECT_EQ(longer->back().Size, 1000);
  auto week = repo.DailyStats(1, 7);
  ASSERT_TRUE(week.has_value());
  // Both types of day 1 and the download of day 3; the upload of day 12 is too old.
  EXPECT_EQ(week->size(), 3u);

  auto nobody = repo.DailyStats(3, 30);
  ASSERT_TRUE(nobody.has_value());
  EXPECT_TRUE(nobody->empty());
}

// The stored text carries its own offset. Cutting the date off the front of it would put both
// entries on the same day and merge them into one row of 10.
TEST_F(TrafficRepoTest, DailyStatsReadsEntriesStoredInAnotherZoneOnTheirUTCDate) {
  // 23:30 at +05:00 is 18:30 UTC the same day; 01:00 at +09:00 is 16:00 UTC the day before.
  const std::string day = UTCDate(2);
  ASSERT_TRUE(orm::Exec(*db, "INSERT INTO traffic_logs (user_id, type, size, created_at) VALUES (1, 1, 4, ?)",
                        {day + " 23:30:00+05:00"}));
  ASSERT_TRUE(orm::Exec(*db, "INSERT INTO traffic_logs (user_id, type, size, created_at) VALUES (1, 1, 6, ?)",
                        {day + " 01:00:00+09:00"}));
  auto rows = repo.DailyStats(1, 30);
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 2u);
  // The 23:30 entry is the later instant and comes first.
  EXPECT_EQ((*rows)[0].Date, day);
  EXPECT_EQ((*rows)[0].Size, 4);
  EXPECT_EQ((*rows)[1].Date, UTCDate(3));
  EXPECT_EQ((*rows)[1].Size, 6);
}

// Uploads and downloads are summed separately. A window of 0 or fewer days means no limit, and the
// entries lie clearly inside or outside the windows that are tried.
TEST_F(TrafficRepoTest, SumByUserOverTheWindowOrAllTime) {
  Add(1, 1, 100, 0);
  Add(1, 1, 20, 29);
  Add(1, 2, 7, 3);
  Add(1, 1, 1000, 32);
  Add(1, 2, 3000, 400);
  Add(1, 3, 55555, 1);  // neither upload nor download
  Add(2, 1, 77, 1);     // another user
  // An entry aged in the database itself, past any short window.
  Add(1, 2, 40000, 0);
  // The entry is found by its size, which no other row has, and moved back 90 days.
  ASSERT_TRUE(orm::Exec(*db, "UPDATE traffic_logs SET created_at = ? WHERE size = 40000",
                        {FormatStored(InLocalZone(now - 90 * 86400))}));

  // For all time the uploads are 100 + 20 + 1000 = 1120 and the downloads 7 + 3000 + 40000 =
  // 43007. Thirty days leave 100 + 20 and 7. A hundred days bring back the 1000 and the 40000 but
  // not the 3000 from day 400, so the downloads are 40007. The entry of type 3 is in neither sum.
  const struct {
    std::uint64_t user;
    std::int64_t days, upload, download;
  } cases[] = {
      {1, 0, 1120, 43007},    // all time
      {1, -5, 1120, 43007},   // no window either
      {1, 30, 120, 7},
      {1, 100, 1120, 40007},
      {1, 1, 100, 0},
      {2, 0, 77, 0},
      {3, 0, 0, 0},           // no traffic at all
  };
  for (const auto& c : cases) {
    auto sum = repo.SumByUser(c.user, c.days);
    // A user without entries must give zeros here, not an error or a missing row.
    ASSERT_TRUE(sum.has_value()) << c.user << "/" << c.days << ": " << sum.error().What();
    EXPECT_EQ(sum->Upload, c.upload) << "user " << c.user << " days " << c.days;
    EXPECT_EQ(sum->Download, c.download) << "user " << c.user << " days " << c.days;
  }
}
