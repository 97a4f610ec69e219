// Database backups through the assembled server: the file and its name, same-second collisions, the
// listing rules, and backup folders that are odd or missing.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <atomic>
#include <memory>

#include <SQLiteCpp/SQLiteCpp.h>
#include <boost/json.hpp>

#include "repository/orm.hpp"
#include "service/system_log.hpp"
#include "support/api_client.hpp"
#include "support/process.hpp"

using namespace corvessa;
using namespace corvessa::config;
using namespace corvessa::repository;
using namespace corvessa::service;
using namespace corvessa::app;
using namespace corvessa::testutil;
namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

// Used with regex_match, so the whole name must fit; it checks the shape alone and would accept a
// month of 99.
const std::regex kBackupName(R"(backup-\d{8}-\d{6}\.db)");

// A local time as a backup name carries it, worked out independently of the server: "20250314-093007".
std::string Stamp(const Time& t) {
  // The offsets below rest on this fixed-width layout: 0 gives "2025", 5 "03", 8 "14", 11 "09", 14
  // "30" and 17 "07", which join to "20250314-093007".
  const std::string plain = FormatPlain(t);  // "2025/03/14 09:30:07"
  return plain.substr(0, 4) + plain.substr(5, 2) + plain.substr(8, 2) + "-" + plain.substr(11, 2) +
         plain.substr(14, 2) + plain.substr(17, 2);
}
std::string LocalStamp() { return Stamp(Now()); }

// Keeps the order of the answer, so comparing the result also checks the server's sorting. An
// answer without an array gives an empty vector too, so tests that expect an empty list check the
// status or the array separately.
std::vector<std::string> Names(const ApiAnswer& a) {
  std::vector<std::string> names;
  if (!a.Data().is_array()) return names;
  for (const auto& e : a.Data().as_array()) names.emplace_back(e.at("name").as_string());
  return names;
}

// GoogleTest builds a new fixture for each test, so each starts with its own TestServer. Derived
// fixtures change the server through the constructor's options.
class Backups : public ::testing::Test {
 protected:
  explicit Backups(TestServerOptions opts = {}) : s(std::move(opts)) {}

  TestServer s;
  // Must stay declared after s: members are initialised in declaration order, and this one needs
  // the server.
  Headers admin = AdminBearer(s);

  fs::path Folder() { return s.Work() / s.app().cfg.Storage.Backups; }

  ApiAnswer Backup() { return CallApi(s, "POST", "/api/v1/admin/backup", admin); }
  ApiAnswer List() { return CallApi(s, "GET", "/api/v1/admin/backups", admin); }

  // The fallback of -1 keeps a query without a result from passing for a true count of 0.
  std::int64_t BackupLogEntries() {
    return orm::ScalarInt(*s.app().db,
                          "SELECT count(*) FROM operation_logs WHERE action = 'create' AND resource_type = 'system' "
                          "AND resource_name LIKE 'backup:%'")
        .value_or(-1);
  }
  // Waits up to five seconds for the system log to go idle before reading, so that a note still
  // being written is not missed. The highest id is the newest note; a failed query and an empty
  // table both give nullopt.
  std::optional<SystemLog> LastSystemNote() {
    EXPECT_TRUE(s.SystemLogIdle(std::chrono::seconds(5)));
    auto rows = orm::Find<SystemLog>(*s.app().db, {"module = 'system'", {}, "id DESC", 1});
    if (!rows || rows->empty()) return std::nullopt;
    return rows->front();
  }
};

TEST_F(Backups, MakesANamedCopyThatOpensAsTheDatabase) {
  // The clock is read on both sides of the request, as the second may change meanwhile. Stamps
  // have a fixed width with the largest unit first, so comparing the names as strings compares the
  // times.
  const std::string before = LocalStamp();
  auto a = Backup();
  const std::string after = LocalStamp();
  ASSERT_EQ(a.status, 200) << a.raw;
  const std::string name(a.Data().at("name").as_string());
  ASSERT_TRUE(std::regex_match(name, kBackupName)) << name;
  EXPECT_GE(name, "backup-" + before + ".db");
  EXPECT_LE(name, "backup-" + after + ".db");

  auto entry = orm::First<OperationLog>(*s.app().db, "resource_name = ?", {"backup:" + name});
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->Action, "create");
  EXPECT_EQ(entry->ResourceType, "system");
  EXPECT_EQ(entry->ResourceID, 0u);
  auto note = LastSystemNote();
  ASSERT_TRUE(note.has_value());
  EXPECT_EQ(note->Level, "info");
  EXPECT_EQ(note->Message, "数据库备份完成: " + name);

  // Opened read-only, so the checks cannot create a missing file or alter the backup.
  SQLite::Database copy((Folder() / name).string(), SQLite::OPEN_READONLY);
  EXPECT_EQ(copy.execAndGet("PRAGMA integrity_check").getString(), "ok");
  // The row counts and the admin user show that data was copied, not only the schema.
  EXPECT_EQ(copy.execAndGet("SELECT count(*) FROM system_settings").getInt(), 15);
  EXPECT_EQ(copy.execAndGet("SELECT username FROM users WHERE id = 1").getString(), "admin");
  for (const char* table : {"users", "roles", "permissions", "projects", "files", "operation_logs", "system_logs"})
    EXPECT_EQ(copy.execAndGet(std::string("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = '") +
                              table + "'")
                  .getInt(),
              1)
        << table;
}

// The server names its backups by a clock the test sets (nanoseconds since 1970), so that two backups
// fall into one second, or into two, whenever the test says so.
class ClockedBackups : public Backups {
 protected:
  static constexpr std::int64_t kSecond = 1'000'000'000;
  static constexpr std::int64_t kStart = 1741944607 * kSecond;  // 2025-03-14 09:30:07 UTC

  // The counter is made first and handed to the private constructor, because the base class starts
  // the server before nanos_ is initialised.
  ClockedBackups() : ClockedBackups(std::make_shared<std::atomic<std::int64_t>>(kStart)) {}

  // The server reads the clock on its own threads.
  void Set(std::int64_t nanos) { nanos_->store(nanos); }
  // The time the server's clock now shows; Stamp(At()) is therefore the exact stamp to expect,
  // with no range needed.
  Time At() const { return AsTime(nanos_->load()); }

 private:
  // The lambda captures the shared pointer by value rather than this. The base class outlives
  // nanos_ on destruction, so the server's copy keeps the counter alive until the server is gone
  // too.
  explicit ClockedBackups(std::shared_ptr<std::atomic<std::int64_t>> nanos)
      : Backups(TestServerOptions{.backupClock = [nanos] { return AsTime(nanos->load()); }}), nanos_(nanos) {}
  static Time AsTime(std::int64_t nanos) {
    // Splits into whole seconds and the rest: kStart plus 0.9 s gives 1741944607 and 900000000,
    // and the rest always fits 32 bits.
    return InLocalZone(nanos / kSecond, static_cast<std::int32_t>(nanos % kSecond));
  }

  std::shared_ptr<std::atomic<std::int64_t>> nanos_;
};

TEST_F(ClockedBackups, ASecondBackupInTheSameSecondFailsAndKeepsTheFirst) {
  Set(kStart + kSecond / 10);
  auto first = Backup();
  ASSERT_EQ(first.status, 200) << first.raw;
  const std::string name(first.Data().at("name").as_string());
  EXPECT_EQ(name, "backup-" + Stamp(At()) + ".db");
  // Kept for a byte-by-byte comparison after the failed attempt, which would reveal even a partial
  // overwrite.
  const std::string firstBytes = ReadFile((Folder() / name).string());
  ASSERT_FALSE(firstBytes.empty());

  // Later within the same second: the name is taken.
  Set(kStart + kSecond * 9 / 10);
  auto second = Backup();
  EXPECT_EQ(second.status, 500) << second.raw;
  EXPECT_EQ(second.Code(), 500);
  EXPECT_TRUE(second.Message().starts_with("备份失败: ")) << second.Message();
  auto note = LastSystemNote();
  ASSERT_TRUE(note.has_value());
  EXPECT_EQ(note->Level, "error");
  EXPECT_TRUE(note->Message.starts_with("数据库备份失败: ")) << note->Message;
  // The first backup is left as it was, and only it is recorded.
  EXPECT_EQ(ReadFile((Folder() / name).string()), firstBytes);
  // A single name also shows that the failed attempt left no extra entry in the listing.
  EXPECT_EQ(Names(List()), (std::vector<std::string>{name}));
  EXPECT_EQ(BackupLogEntries(), 1);
  SQLite::Database copy((Folder() / name).string(), SQLite::OPEN_READONLY);
  EXPECT_EQ(copy.execAndGet("SELECT count(*) FROM system_settings").getInt(), 15);

  // The next second gives the next name.
  Set(kStart + kSecond);
  auto third = Backup();
  ASSERT_EQ(third.status, 200) << third.raw;
  const std::string next(third.Data().at("name").as_string());
  EXPECT_EQ(next, "backup-" + Stamp(At()) + ".db");
  // The later backup comes first.
  EXPECT_EQ(Names(List()), (std::vector<std::string>{next, name}));
  EXPECT_EQ(BackupLogEntries(), 2);
}

TEST_F(Backups, ListingRules) {
  auto empty = List();
  ASSERT_EQ(empty.status, 200) << empty.raw;
  ASSERT_TRUE(empty.Data().is_array()) << empty.raw;
  EXPECT_TRUE(empty.Data().as_array().empty());

  // Each temporary stream closes at the end of its statement, so the contents are on disk before
  // the listing reads sizes. The folder must already exist here, since a stream that fails to open
  // reports nothing.
  std::ofstream(Folder() / "old.db") << "x";
  std::ofstream(Folder() / "notes.txt") << "not a backup";
  std::ofstream(Folder() / "db") << "too short a name";
  std::ofstream(Folder() / "backup-20200101-000000.db") << "older";
  std::ofstream(Folder() / "backup-20990101-000000.db") << "newer";
  fs::create_directory(Folder() / "x.db");
  // A known modification time: 2025-03-14 09:30:07 UTC.
  const std::int64_t mtime = 1741944607;
  utimbuf times{mtime, mtime};
  ASSERT_EQ(::utime((Folder() / "old.db").c_str(), &times), 0);

  auto made = Backup();
  ASSERT_EQ(made.status, 200) << made.raw;
  const std::string name(made.Data().at("name").as_string());

  auto list = List();
  ASSERT_EQ(list.status, 200) << list.raw;
  // Names sort in descending order, not by modification time: "old.db" leads because 'o' follows
  // 'b', though its time is set back to 2025. The text file, the bare "db" and the directory
  // "x.db" are left out.
  EXPECT_EQ(Names(list),
            (std::vector<std::string>{"old.db", "backup-20990101-000000.db", name, "backup-20200101-000000.db"}));
  for (const auto& e : list.Data().as_array()) {
    const std::string entryName(e.at("name").as_string());
    EXPECT_EQ(e.at("size").as_int64(), static_cast<std::int64_t>(fs::file_size(Folder() / entryName))) << entryName;
    const std::string time(e.at("time").as_string());
    EXPECT_TRUE(std::regex_match(time, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))"))) << time;
    if (entryName == "old.db") {
      // Parsing the text back checks the instant apart from its notation. The offset is compared
      // with the local zone's at that moment, which may differ from today's under daylight saving.
      const auto parsed = ParseTime(time);
      ASSERT_TRUE(parsed.has_value()) << time;
      EXPECT_EQ(parsed->sec, mtime);
      EXPECT_EQ(parsed->offset, InLocalZone(mtime).offset) << time;
    }
  }

  // A folder removed behind the server's back lists as empty; the next backup makes it again.
  fs::remove_all(Folder());
  auto gone = List();
  EXPECT_EQ(gone.status, 200);
  EXPECT_TRUE(Names(gone).empty());
  auto again = Backup();
  ASSERT_EQ(again.status, 200) << again.raw;
  EXPECT_EQ(Names(List()), (std::vector<std::string>{std::string(again.Data().at("name").as_string())}));
}

TEST_F(Backups, AFolderThatCannotBeMadeIsAClearFailure) {
  // The directory has to go first, or the stream could not create a plain file at the same path.
  fs::remove_all(Folder());
  std::ofstream(Folder()) << "a file where the folder should be";

  auto a = Backup();
  EXPECT_EQ(a.status, 500) << a.raw;
  EXPECT_EQ(a.Code(), 500);
  // The message must carry the folder as configured, so that an administrator can tell which
  // setting to look at.
  EXPECT_NE(a.Message().find(s.app().cfg.Storage.Backups), std::string::npos) << a.Message();
  EXPECT_EQ(BackupLogEntries(), 0);
  // The listing of something that is no folder stays answerable.
  auto list = List();
  EXPECT_EQ(list.status, 200);
  EXPECT_TRUE(Names(list).empty());
}

// Single quotes delimit string literals in SQL, so a path holding them breaks any statement it is
// pasted into unescaped. In the YAML value they are plain characters, because the value does not
// begin with one.
class QuotedBackupFolder : public Backups {
 protected:
  QuotedBackupFolder() : Backups(TestServerOptions{.extraConfig = "storage:\n  backups: ./it's 'quoted'/backups\n"}) {}
};

TEST_F(QuotedBackupFolder, StillReceivesTheBackup) {
  // Makes sure the quotes survived the config parsing; without them the test would pass while
  // proving nothing.
  ASSERT_NE(s.app().cfg.Storage.Backups.find('\''), std::string::npos);
  auto a = Backup();
  ASSERT_EQ(a.status, 200) << a.raw;
  const std::string name(a.Data().at("name").as_string());
  EXPECT_TRUE(fs::is_regular_file(Folder() / name));
  EXPECT_EQ(Names(List()), (std::vector<std::string>{name}));
}

}  // namespace
