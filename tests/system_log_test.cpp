#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "repository/orm.hpp"
#include "service/system_log.hpp"
#include "support/temp_dir.hpp"
#include "utils/logger.hpp"

using namespace corvessa;
using namespace corvessa::repository;
using namespace corvessa::service;
using namespace std::chrono_literals;

namespace {

// The system_logs table exactly as the record layer describes it.
Status CreateSystemLogTable(Database& db) {
  const TableDef def = TableOf<SystemLog>().Def();
  std::string sql = fmt::format("CREATE TABLE `{}` (", def.name);
  for (std::size_t i = 0; i < def.columns.size(); ++i)
    sql += fmt::format("{}`{}` {}", i > 0 ? ", " : "", def.columns[i].name, def.columns[i].decl);
  sql += ")";
  return db.Write([&](Conn& c) -> Status {
    c.ExecRaw(sql);
    return {};
  });
}

std::shared_ptr<Database> OpenWithSystemLogs(const std::string& path) {
  auto db = Database::Open(path);
  if (!db) {
    ADD_FAILURE() << db.error().What();
    return nullptr;
  }
  if (auto st = CreateSystemLogTable(**db); !st) ADD_FAILURE() << st.error().What();
  return *db;
}

std::vector<SystemLog> Stored(Database& db) {
  auto rows = orm::Find<SystemLog>(db, orm::Query{"", {}, "`id` ASC"});
  if (!rows) {
    ADD_FAILURE() << rows.error().What();
    return {};
  }
  return *rows;
}

// An application log that writes nowhere, for writers whose failures the test does not look at.
AppLogger QuietLog() { return AppLogger(LogLevel::Info, {}, nullptr); }

struct Captured {
  std::mutex mu;
  std::vector<std::string> lines;

  std::vector<std::string> Lines() {
    std::lock_guard lock(mu);
    return lines;
  }
};

}  // namespace

TEST(SystemLogFormat, SprintfFillsTheVerbsInOrder) {
  const Error disk = MakeError("磁盘已满");
  const struct {
    std::string got, want;
  } cases[] = {
      {systemlog::Sprintf("新用户注册: %s", std::string("alice")), "新用户注册: alice"},
      {systemlog::Sprintf("账户 %s 因连续登录失败被锁定%d分钟", "bob", 15), "账户 bob 因连续登录失败被锁定15分钟"},
      {systemlog::Sprintf("用户#%d 上传文件 %s (%d字节)", std::uint64_t{7}, std::string_view("报告.pdf"),
                          std::int64_t{-1}),
       "用户#7 上传文件 报告.pdf (-1字节)"},
      {systemlog::Sprintf("数据库备份失败: %v", disk), "数据库备份失败: 磁盘已满"},
      {systemlog::Sprintf("%v %v %v %v", 42, true, 1.5, "text"), "42 true 1.5 text"},
      {systemlog::Sprintf("100%% 完成, %d%%", 3), "100% 完成, 3%"},
      {systemlog::Sprintf("no verbs"), "no verbs"},
      {systemlog::Sprintf("%s and %d", "a"), "a and %!d(MISSING)"},
      {systemlog::Sprintf("only %s", "a", 2, "c"), "only a%!(EXTRA 2, c)"},
      {systemlog::Sprintf("%x stays, so does a trailing %", 5), "%x stays, so does a trailing %%!(EXTRA 5)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(SystemLogWriter, StoresRecordsWithLevelModuleMessageAndNothingElse) {
  testutil::TempDir dir;
  auto db = OpenWithSystemLogs(dir / "data.db");
  ASSERT_TRUE(db);
  AppLogger log = QuietLog();
  SystemLogWriter writer(db, log);

  const Time before = Now();
  writer.Info("auth", "新用户注册: %s", std::string("alice"));
  writer.Warn("auth", "账户 %s 因连续登录失败被锁定%d分钟", "bob", 15);
  writer.Error("system", "数据库备份失败: %v", MakeError("disk full"));
  const Time after = Now();
  ASSERT_TRUE(writer.WaitIdle(10s));

  const auto rows = Stored(*db);
  const struct {
    const char *level, *module, *message;
  } want[] = {
      {"info", "auth", "新用户注册: alice"},
      {"warn", "auth", "账户 bob 因连续登录失败被锁定15分钟"},
      {"error", "system", "数据库备份失败: disk full"},
  };
  ASSERT_EQ(rows.size(), std::size(want));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].Level, want[i].level);
    EXPECT_EQ(rows[i].Module, want[i].module);
    EXPECT_EQ(rows[i].Message, want[i].message);
    EXPECT_EQ(rows[i].StackTrace, "");
    EXPECT_EQ(rows[i].RequestID, "");
    EXPECT_EQ(rows[i].IP, "");
    EXPECT_EQ(rows[i].ExtraData, "");
    // Stamped when queued, not when written.
    EXPECT_GE(rows[i].CreatedAt, before);
    EXPECT_LE(rows[i].CreatedAt, after);
  }
}

TEST(SystemLogWriter, QueueKeeps256WaitingWhileTheDatabaseIsLocked) {
  testutil::TempDir dir;
  auto db = OpenWithSystemLogs(dir / "data.db");
  ASSERT_TRUE(db);
  AppLogger log = QuietLog();
  SystemLogWriter writer(db, log);

  {
    // Another program holds the file's write lock.
    SQLite::Database other(dir / "data.db", SQLite::OPEN_READWRITE);
    other.exec("BEGIN IMMEDIATE");
    for (int i = 0; i < 300; ++i) writer.Info("test", "m%d", i);
    EXPECT_FALSE(writer.WaitIdle(50ms)) << "the writer cannot have finished behind the write lock";
    other.exec("ROLLBACK");
  }
  ASSERT_TRUE(writer.WaitIdle(30s));

  // The first 256 always find room; the surplus is dropped, except that one more record fits when the
  // writer had already taken a record out of the queue (it then waits on the lock with it).
  const auto rows = Stored(*db);
  ASSERT_GE(rows.size(), 256u);
  ASSERT_LE(rows.size(), 257u);
  for (std::size_t i = 0; i < 256; ++i) EXPECT_EQ(rows[i].Message, fmt::format("m{}", i));
  if (rows.size() == 257) {
    const int extra = std::stoi(rows[256].Message.substr(1));
    EXPECT_GE(extra, 256);
    EXPECT_LT(extra, 300);
  }
}

TEST(SystemLogWriter, ManyProducersOneWriterKeepsEachProducersOrder) {
  testutil::TempDir dir;
  auto db = OpenWithSystemLogs(dir / "data.db");
  ASSERT_TRUE(db);
  AppLogger log = QuietLog();
  SystemLogWriter writer(db, log);
  constexpr int kThreads = 4, kEach = 30;  // well below the queue's room
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t, &writer] {
      for (int i = 0; i < kEach; ++i) writer.Info(fmt::format("t{}", t), "%d", i);
    });
  for (auto& th : threads) th.join();
  ASSERT_TRUE(writer.WaitIdle(30s));

  const auto rows = Stored(*db);
  ASSERT_EQ(rows.size(), std::size_t{kThreads * kEach});
  std::map<std::string, int> next;
  for (const auto& r : rows) EXPECT_EQ(r.Message, std::to_string(next[r.Module]++)) << r.Module;
}

TEST(SystemLogWriter, FailedInsertGoesToTheApplicationLogAndTheWriterGoesOn) {
  auto captured = std::make_shared<Captured>();
  AppLogger log(LogLevel::Info,
                [captured](std::string_view line) {
                  std::lock_guard lock(captured->mu);
                  captured->lines.emplace_back(line);
                },
                nullptr);
  testutil::TempDir dir;
  auto db = OpenWithSystemLogs(dir / "data.db");
  ASSERT_TRUE(db);
  SystemLogWriter writer(db, log);

  ASSERT_TRUE(orm::Exec(*db, "DROP TABLE system_logs").has_value());
  writer.Warn("webhook", "回调发送失败 url=%s err=%v", "http://hook.example/x", MakeError("timeout"));
  ASSERT_TRUE(writer.WaitIdle(10s));
  auto lines = captured->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\tERROR\tservice/system_log.cpp:"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("\t写入系统日志失败\t{\"error\": \""), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("system_logs"), std::string::npos) << lines[0];

  ASSERT_TRUE(CreateSystemLogTable(*db).has_value());
  writer.Info("auth", "新用户注册: %s", "carol");
  ASSERT_TRUE(writer.WaitIdle(10s));
  const auto rows = Stored(*db);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Message, "新用户注册: carol");
  EXPECT_EQ(captured->Lines().size(), 1u);
}

// Writers are objects of their own: two in one process each write to their own database.
TEST(SystemLogWriter, EachWriterWritesToItsOwnDatabase) {
  testutil::TempDir dir;
  auto first = OpenWithSystemLogs(dir / "first.db");
  auto second = OpenWithSystemLogs(dir / "second.db");
  ASSERT_TRUE(first && second);
  AppLogger log = QuietLog();
  SystemLogWriter one(first, log);
  SystemLogWriter two(second, log);
  one.Info("system", "one");
  two.Info("system", "two");
  ASSERT_TRUE(one.WaitIdle(10s));
  ASSERT_TRUE(two.WaitIdle(10s));

  const auto a = Stored(*first);
  const auto b = Stored(*second);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].Message, "one");
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].Message, "two");
}
