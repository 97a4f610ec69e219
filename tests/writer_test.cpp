// The writer's contract: jobs that queue together commit together, each failing alone; a caller hears of
// its own job only, and only once it is committed; readers never write.
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "repository/db.hpp"
#include "repository/orm.hpp"
#include "support/process.hpp"
#include "support/run_together.hpp"
#include "support/temp_dir.hpp"

using namespace corvessa;
using namespace corvessa::repository;
using namespace std::chrono_literals;

namespace {

std::shared_ptr<Database> Numbers(const testutil::TempDir& dir) {
  auto db = Database::Open(dir / "w.db");
  EXPECT_TRUE(db.has_value());
  EXPECT_TRUE(orm::Write(**db, "CREATE TABLE t (n INTEGER UNIQUE)").has_value());
  return *db;
}

std::int64_t Count(Database& db, const std::string& where = "1") {
  return orm::ScalarInt(db, "SELECT count(*) FROM t WHERE " + where).value_or(-1);
}

// Runs job(i) as the write of each of `count` threads while the writer is held inside a job of its own
// until all of them wait behind it, so that they form one batch; the results in order.
template <class Job>
std::vector<Status> OneBatch(Database& db, int count, Job job) {
  std::latch running(1);
  std::thread holder([&] {
    (void)db.Write([&](Conn&) -> Status {
      running.count_down();
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      while (db.QueuedWrites() < static_cast<std::size_t>(count) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
      return {};
    });
  });
  running.wait();
  std::vector<Status> results(count);
  testutil::RunTogether(count, [&](int i) { results[i] = db.Write([&](Conn& c) { return job(c, i); }); });
  holder.join();
  return results;
}

}  // namespace

TEST(Writer, AFailingJobIsRolledBackAloneAndOnlyItsCallerHears) {
  testutil::TempDir dir;
  auto db = Numbers(dir);
  // Even numbers are written; of the odd ones, half refuse with an error value and half break a constraint
  // after writing, which throws inside the job.
  ASSERT_TRUE(orm::Write(*db, "INSERT INTO t VALUES (-1)").has_value());
  constexpr int kJobs = 8;
  const auto results = OneBatch(*db, kJobs, [](Conn& c, int i) -> Status {
    orm::Exec(c, "INSERT INTO t VALUES (?)", {i});
    if (i % 4 == 1) return Err("refused " + std::to_string(i));
    if (i % 4 == 3) orm::Exec(c, "INSERT INTO t VALUES (-1)");
    return {};
  });
  for (int i = 0; i < kJobs; ++i) {
    SCOPED_TRACE(i);
    if (i % 2 == 0) {
      EXPECT_TRUE(results[i].has_value()) << results[i].error().What();
    } else {
      ASSERT_FALSE(results[i].has_value());
      if (i % 4 == 1) EXPECT_EQ(results[i].error().What(), "refused " + std::to_string(i));
      else EXPECT_NE(results[i].error().What().find("UNIQUE"), std::string::npos) << results[i].error().What();
    }
  }
  EXPECT_EQ(Count(*db, "n >= 0"), kJobs / 2);
  EXPECT_EQ(Count(*db, "n % 2 = 1"), 0);
}

TEST(Writer, WritesInsideAJobStandOrFallTogether) {
  testutil::TempDir dir;
  auto db = Numbers(dir);
  // A failing inner write the job chooses to ignore takes only itself back.
  auto kept = db->Atomically([&]() -> Status {
    EXPECT_TRUE(orm::Write(*db, "INSERT INTO t VALUES (1)").has_value());
    EXPECT_FALSE(orm::Write(*db, "INSERT INTO t VALUES (1)").has_value());
    return orm::Write(*db, "INSERT INTO t VALUES (2)");
  });
  ASSERT_TRUE(kept.has_value()) << kept.error().What();
  EXPECT_EQ(Count(*db), 2);
  // A job that fails after its inner writes succeeded takes all of them back.
  auto dropped = db->Atomically([&]() -> Status {
    EXPECT_TRUE(orm::Write(*db, "INSERT INTO t VALUES (3)").has_value());
    EXPECT_TRUE(orm::Write(*db, "INSERT INTO t VALUES (4)").has_value());
    return Err("changed my mind");
  });
  EXPECT_FALSE(dropped.has_value());
  EXPECT_EQ(Count(*db), 2);
}

TEST(Writer, WhatAJobWroteIsCommittedWhenItsCallerHearsAndOthersCanReadIt) {
  testutil::TempDir dir;
  auto db = Numbers(dir);
  SQLite::Database outside(dir / "w.db", SQLite::OPEN_READONLY);
  std::atomic<int> unseen{0};
  testutil::RunTogether(8, [&](int t) {
    for (int i = 0; i < 25; ++i) {
      const int n = t * 1000 + i;
      ASSERT_TRUE(orm::Write(*db, "INSERT INTO t VALUES (?)", {n}).has_value());
      // Another connection sees the row the moment the write returns.
      SQLite::Database reader(dir / "w.db", SQLite::OPEN_READONLY);
      SQLite::Statement q(reader, "SELECT count(*) FROM t WHERE n = ?");
      q.bind(1, n);
      if (!q.executeStep() || q.getColumn(0).getInt() != 1) ++unseen;
    }
  });
  EXPECT_EQ(unseen, 0);
  EXPECT_EQ(outside.execAndGet("SELECT count(*) FROM t").getInt(), 200);
  // The command-line tool reads the file while the server holds it open.
  const std::string out = dir / "cli.txt";
  ASSERT_EQ(std::system(("sqlite3 '" + std::string(dir / "w.db") + "' 'SELECT count(*) FROM t' > '" + out + "'").c_str()), 0);
  EXPECT_EQ(testutil::ReadFile(out), "200\n");
}

TEST(Writer, ReadersRefuseToWrite) {
  testutil::TempDir dir;
  auto db = Numbers(dir);
  auto st = db->Run([](Conn& c) -> Status {
    orm::Exec(c, "INSERT INTO t VALUES (1)");
    return {};
  });
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().What().find("readonly"), std::string::npos) << st.error().What();
  EXPECT_EQ(Count(*db), 0);
}

TEST(Writer, ABatchAskingForTheCommitSyncRunsItOnceAndFailsWithIt) {
  testutil::TempDir dir;
  auto db = Numbers(dir);
  std::atomic<int> syncs{0};
  std::atomic<bool> failing{false};
  db->SetCommitSync([&]() -> Status {
    ++syncs;
    if (failing) return Err("disk gone");
    return {};
  });
  // Eight jobs queued behind a held writer form one batch: one sync for all of them.
  constexpr int kJobs = 8;
  const auto results = OneBatch(*db, kJobs, [&](Conn& c, int i) -> Status {
    orm::Exec(c, "INSERT INTO t VALUES (?)", {i});
    return db->SyncBeforeCommit();
  });
  for (const auto& r : results) EXPECT_TRUE(r.has_value());
  EXPECT_EQ(syncs, 1);
  EXPECT_EQ(Count(*db), kJobs);
  // A job that asks for nothing costs no sync.
  ASSERT_TRUE(orm::Write(*db, "INSERT INTO t VALUES (100)").has_value());
  EXPECT_EQ(syncs, 1);

  // A failing sync fails the batch: nothing of it is committed.
  failing = true;
  auto refused = db->Write([&](Conn& c) -> Status {
    orm::Exec(c, "INSERT INTO t VALUES (200)");
    return db->SyncBeforeCommit();
  });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().What(), "disk gone");
  EXPECT_EQ(Count(*db, "n = 200"), 0);
}
