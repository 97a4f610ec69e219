/*
 * Checks the logger from single lines up to the configured whole: the exact console and file text,
 * level names and filtering, daily files with rollover, pruning and recovery after a failed write,
 * and what NewLogger builds. Most tests assemble an AppLogger by hand from a captured console, a
 * dateRollFile in a temporary folder and a ManualClock. Logger and file are given functions that
 * read the same clock value, so a line's timestamp and the day in the file name agree, and moving
 * the clock is how a test crosses midnight. The two NewLogger tests use the real clock and the
 * real standard streams instead.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "support/temp_dir.hpp"
#include "utils/logger.hpp"

using namespace corvessa;
namespace fs = std::filesystem;

namespace {

// Collects console lines; shared so that a logger outliving the test never writes into freed memory.
struct Captured {
  std::mutex mu;
  std::vector<std::string> lines;

  // Returns a copy made under the lock, so the caller can read it while other entries are still
  // being added.
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu);
    return lines;
  }
};

AppLogger::Console CaptureInto(const std::shared_ptr<Captured>& c) {
  return [c](std::string_view line) {
    std::lock_guard lock(c->mu);
    // The view does not own its text, so the line is copied before the call returns.
    c->lines.emplace_back(line);
  };
}

// A clock the test moves by hand.
struct ManualClock {
  // Shared with every function Fn() hands out, so Set also moves the time of loggers already
  // built. Nothing guards it: do not call Set while another thread is logging.
  std::shared_ptr<Time> now;
  // The parse result is dereferenced unchecked, so the text must be a valid time; the same holds
  // for Set.
  explicit ManualClock(std::string_view at) : now(std::make_shared<Time>(*ParseTime(at))) {}
  void Set(std::string_view at) { *now = *ParseTime(at); }
  std::function<Time()> Fn() const {
    return [n = now] { return *n; };
  }
};

// A file that cannot be opened reads as an empty string, so it is the caller's comparison that
// fails.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Opening without an append flag replaces whatever the file held.
void WriteFile(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

// Each line keeps its newline, so a line that was cut short can be told from a whole one: "a\nb"
// gives "a\n" and "b". A final newline adds no empty line, and empty text gives no lines at all.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start + 1));
    start = end + 1;
  }
  return lines;
}

// True when some descriptor of this process refers to the file.
bool OpenInThisProcess(const fs::path& file) {
  // The links under /proc/self/fd hold resolved paths, so the file's path is resolved as well
  // before comparing. This throws when the file does not exist.
  const fs::path target = fs::canonical(file);
  for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const fs::path link = fs::read_symlink(fd.path(), ec);
    // Descriptors whose link cannot be read are skipped; sockets and pipes have link texts that
    // match no path.
    if (!ec && link == target) return true;
  }
  return false;
}

// The mask can only be read by setting it, so it is zero for a moment and then put back. Do not
// call this while other threads create files, which would get wider permissions.
mode_t CurrentUmask() {
  const mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

}  // namespace

TEST(LoggerFormat, ConsoleAndFileLinesByteForByte) {
  testutil::TempDir dir;
  ManualClock clock("2024-05-01T10:00:00.123+08:00");
  auto console = std::make_shared<Captured>();
  AppLogger logger(LogLevel::Debug, CaptureInto(console),
                   std::make_unique<dateRollFile>(dir.Path().string(), clock.Fn()), clock.Fn());

  // The three __LINE__ constants must stay directly above their calls. A line inserted between
  // them shifts the expected caller. For a call spread over several lines, the line it starts on
  // is expected.
  const int withFields = __LINE__ + 1;
  logger.Info("请求完成", {{"status", 200},
                         {"method", "GET"},
                         {"bytes", 18446744073709551615ULL},
                         {"delta", -3LL},
                         {"ratio", 0.25},
                         {"ok", true},
                         {"path", std::string("/api/v1/文件")}});
  const int noFields = __LINE__ + 1;
  logger.Warn("启动");
  const int escaped = __LINE__ + 1;
  logger.Error("say \"hi\" \\ 你好", {{"k\"ey", "line1\nline2\ttab"}, {"whole", 100.0}});

  // The offset is written without a colon, +0800, although the clock was set with +08:00.
  const std::string ts = "2024-05-01T10:00:00.123+0800";
  const std::string at = "tests/logger_test.cpp:";
  // Console lines are separated by tabs, and the fields follow as JSON with a space after each
  // colon and comma. Without fields there is no trailing tab. The message is written as it is,
  // quotes and backslash included, while keys and values of fields are escaped.
  const std::vector<std::string> wantConsole = {
      ts + "\tINFO\t" + at + std::to_string(withFields) +
          "\t请求完成\t{\"status\": 200, \"method\": \"GET\", \"bytes\": 18446744073709551615, \"delta\": -3, "
          "\"ratio\": 0.25, \"ok\": true, \"path\": \"/api/v1/文件\"}\n",
      ts + "\tWARN\t" + at + std::to_string(noFields) + "\t启动\n",
      ts + "\tERROR\t" + at + std::to_string(escaped) +
          "\tsay \"hi\" \\ 你好\t{\"k\\\"ey\": \"line1\\nline2\\ttab\", \"whole\": 100}\n",
  };
  EXPECT_EQ(console->Lines(), wantConsole);

  // In the file each entry is one JSON object without spaces, with the fields placed beside msg,
  // and here the message is escaped too. The bytes value is the largest unsigned 64-bit number,
  // which would come out wrong if it passed through a signed integer or a double. A whole double
  // such as 100.0 is written as 100.
  const std::string want =
      "{\"level\":\"INFO\",\"ts\":\"" + ts + "\",\"caller\":\"" + at + std::to_string(withFields) +
      "\",\"msg\":\"请求完成\",\"status\":200,\"method\":\"GET\",\"bytes\":18446744073709551615,\"delta\":-3,"
      "\"ratio\":0.25,\"ok\":true,\"path\":\"/api/v1/文件\"}\n"
      "{\"level\":\"WARN\",\"ts\":\"" + ts + "\",\"caller\":\"" + at + std::to_string(noFields) +
      "\",\"msg\":\"启动\"}\n"
      "{\"level\":\"ERROR\",\"ts\":\"" + ts + "\",\"caller\":\"" + at + std::to_string(escaped) +
      "\",\"msg\":\"say \\\"hi\\\" \\\\ 你好\",\"k\\\"ey\":\"line1\\nline2\\ttab\",\"whole\":100}\n";
  EXPECT_EQ(ReadFile(dir.Path() / "app-2024-05-01.log"), want);
}

TEST(LoggerFormat, EveryLevelIsWrittenInCapitalsAndUtcUsesZ) {
  ManualClock clock("2024-05-01T02:00:00.007Z");
  auto console = std::make_shared<Captured>();
  AppLogger logger(LogLevel::Debug, CaptureInto(console), nullptr, clock.Fn());
  const std::pair<LogLevel, std::string> levels[] = {
      {LogLevel::Debug, "DEBUG"}, {LogLevel::Info, "INFO"},   {LogLevel::Warn, "WARN"},   {LogLevel::Error, "ERROR"},
      {LogLevel::DPanic, "DPANIC"}, {LogLevel::Panic, "PANIC"}, {LogLevel::Fatal, "FATAL"},
  };
  // Panic and Fatal entries are only written: if one of them threw or ended the process, the loop
  // would not finish.
  for (const auto& [level, text] : levels) logger.Log(level, "m");
  const auto lines = console->Lines();
  ASSERT_EQ(lines.size(), std::size(levels));
  for (std::size_t i = 0; i < lines.size(); ++i)
    EXPECT_TRUE(lines[i].starts_with("2024-05-01T02:00:00.007Z\t" + levels[i].second + "\ttests/logger_test.cpp:"))
        << lines[i];
}

// The spelling may vary in case, but nothing is trimmed or abbreviated: " warn" and "warning" are
// unknown names. Unknown names and the empty string mean Info.
TEST(LoggerLevel, ParsesAsWrittenThenLowerCase) {
  const std::pair<const char*, LogLevel> cases[] = {
      {"debug", LogLevel::Debug}, {"info", LogLevel::Info},     {"warn", LogLevel::Warn},
      {"WARN", LogLevel::Warn},   {"Warn", LogLevel::Warn},     {"error", LogLevel::Error},
      {"dpanic", LogLevel::DPanic}, {"DPanic", LogLevel::DPanic}, {"panic", LogLevel::Panic},
      {"FATAL", LogLevel::Fatal}, {"verbose", LogLevel::Info},  {"", LogLevel::Info},
      {" warn", LogLevel::Info},  {"warning", LogLevel::Info},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(ParseLogLevel(name), want) << '"' << name << '"';
}

TEST(LoggerLevel, EntriesBelowTheMinimumReachNoOutput) {
  testutil::TempDir dir;
  ManualClock clock("2024-05-01T10:00:00+08:00");
  auto console = std::make_shared<Captured>();
  // One minimum governs both outputs: of the five entries below, Warn, Error and Fatal pass, so
  // the console and the file must hold three lines each.
  AppLogger logger(ParseLogLevel("Warn"), CaptureInto(console),
                   std::make_unique<dateRollFile>(dir.Path().string(), clock.Fn()), clock.Fn());
  EXPECT_FALSE(logger.Enabled(LogLevel::Info));
  EXPECT_TRUE(logger.Enabled(LogLevel::Warn));

  logger.Debug("d");
  logger.Info("access", {{"status", 200}});
  logger.Warn("w");
  logger.Error("e");
  logger.Fatal("f", {{"error", "boom"}});

  const auto lines = console->Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("\tWARN\t"), std::string::npos);
  EXPECT_NE(lines[1].find("\tERROR\t"), std::string::npos);
  EXPECT_NE(lines[2].find("\tFATAL\t"), std::string::npos);
  const auto fileLines = SplitLines(ReadFile(dir.Path() / "app-2024-05-01.log"));
  ASSERT_EQ(fileLines.size(), 3u);
  EXPECT_TRUE(fileLines[2].starts_with("{\"level\":\"FATAL\""));
  EXPECT_TRUE(fileLines[2].ends_with(",\"msg\":\"f\",\"error\":\"boom\"}\n"));
}

TEST(LoggerFile, RollsOverAtMidnightAndAppendsToEarlierContent) {
  testutil::TempDir dir;
  const fs::path day1 = dir.Path() / "app-2024-05-01.log";
  const fs::path day2 = dir.Path() / "app-2024-05-02.log";
  // This line must survive, so the logger has to append to a day's file that already exists.
  WriteFile(day1, "left by an earlier run\n");
  ManualClock clock("2024-05-01T23:59:59.998+08:00");
  auto console = std::make_shared<Captured>();
  AppLogger logger(LogLevel::Info, CaptureInto(console),
                   std::make_unique<dateRollFile>(dir.Path().string(), clock.Fn()), clock.Fn());

  logger.Info("first");
  // The last millisecond of 1 May still belongs to the old file, and one millisecond later the new
  // one starts. In UTC both moments fall on 1 May, at about 16:00, so the day must come from the
  // clock's own offset.
  clock.Set("2024-05-01T23:59:59.999+08:00");
  logger.Info("second");
  EXPECT_TRUE(OpenInThisProcess(day1));
  // The next day's file appears with its first entry, not ahead of it.
  EXPECT_FALSE(fs::exists(day2));

  clock.Set("2024-05-02T00:00:00.000+08:00");
  logger.Info("third");

  const auto old = SplitLines(ReadFile(day1));
  ASSERT_EQ(old.size(), 3u);
  EXPECT_EQ(old[0], "left by an earlier run\n");
  EXPECT_NE(old[1].find("\"ts\":\"2024-05-01T23:59:59.998+0800\""), std::string::npos);
  EXPECT_NE(old[1].find("\"msg\":\"first\""), std::string::npos);
  EXPECT_NE(old[2].find("\"msg\":\"second\""), std::string::npos);
  const auto fresh = SplitLines(ReadFile(day2));
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_NE(fresh[0].find("\"ts\":\"2024-05-02T00:00:00.000+0800\",\"caller\""), std::string::npos);
  EXPECT_NE(fresh[0].find("\"msg\":\"third\""), std::string::npos);

  EXPECT_FALSE(OpenInThisProcess(day1)) << "the previous day's file stays open";
  EXPECT_TRUE(OpenInThisProcess(day2));
  struct stat st {};
  ASSERT_EQ(::stat(day2.c_str(), &st), 0);
  // The file is created with 0644 less the process's mask: a mask of 022 leaves 0644, one of 077
  // leaves 0600.
  EXPECT_EQ(st.st_mode & 0777, 0644 & ~CurrentUmask());
}

TEST(LoggerFile, DayWithoutEntriesLeavesNoFileAndSyncWithoutFileIsFine) {
  testutil::TempDir dir;
  ManualClock clock("2024-05-01T10:00:00+08:00");
  dateRollFile file(dir.Path().string(), clock.Fn());
  // Nothing has been written, so no file is open yet; Sync must still succeed and must not create
  // one.
  EXPECT_TRUE(file.Sync().has_value());
  EXPECT_TRUE(fs::is_empty(dir.Path()));
  ASSERT_TRUE(file.Write("{}\n").has_value());
  EXPECT_TRUE(file.Sync().has_value());
  EXPECT_EQ(ReadFile(dir.Path() / "app-2024-05-01.log"), "{}\n");
}

TEST(LoggerFile, FailedWriteIsReportedOnStderrAndRetried) {
  testutil::TempDir dir;
  const fs::path logs = dir.Path() / "logs";
  // The folder must still be empty when it is removed below, because fs::remove throws on one with
  // content. That holds since building the logger does not create the day's file.
  fs::create_directory(logs);
  ManualClock clock("2024-05-01T10:00:00.500+08:00");
  auto console = std::make_shared<Captured>();
  AppLogger logger(LogLevel::Info, CaptureInto(console), std::make_unique<dateRollFile>(logs.string(), clock.Fn()),
                   clock.Fn());

  // The folder is replaced by a plain file after the logger was built: the day's file cannot be opened.
  fs::remove(logs);
  WriteFile(logs, "not a folder");
  testing::internal::CaptureStderr();
  logger.Info("lost for the file");
  const std::string err = testing::internal::GetCapturedStderr();
  // The report names the time, the path and the system's reason, and the whole text is compared,
  // so the lost entry itself must not be repeated there.
  EXPECT_EQ(err, "2024-05-01T10:00:00.500+0800 write error: open " + (logs / "app-2024-05-01.log").string() +
                     ": Not a directory\n");
  // A file that fails does not keep the entry from the console.
  ASSERT_EQ(console->Lines().size(), 1u);
  EXPECT_NE(console->Lines()[0].find("\tlost for the file"), std::string::npos);

  // Once the folder is back, the next entry opens the file again.
  fs::remove(logs);
  fs::create_directory(logs);
  testing::internal::CaptureStderr();
  logger.Info("kept");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  const auto lines = SplitLines(ReadFile(logs / "app-2024-05-01.log"));
  // Only the new entry is in the file: the one that failed earlier is not written later.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"msg\":\"kept\""), std::string::npos);
  EXPECT_EQ(console->Lines().size(), 2u);
}

TEST(LoggerFile, PruningDeletesOnlyDailyFilesOlderThanTheWindow) {
  testutil::TempDir dir;
  // Besides real daily files there are near misses that must stay: a day that does not exist (31
  // February), an extra suffix, another prefix, a month with one digit and an unrelated name.
  const char* files[] = {
      "app-2024-04-01.log", "app-2024-04-23.log", "app-2024-04-24.log", "app-2024-04-30.log",
      "app-2024-05-01.log", "app-2024-05-02.log", "app-2024-02-31.log", "app-2024-04-01.log.gz",
      "old-2024-04-01.log", "app-2024-4-01.log",  "notes.txt",
  };
  for (const char* f : files) WriteFile(dir.Path() / f, "x\n");
  fs::create_directory(dir.Path() / "app-2024-01-01.log");  // a folder with a daily name is left alone

  ManualClock clock("2024-05-01T08:00:00+08:00");
  // A window of 0 keeps everything, however old.
  dateRollFile keepAll(dir.Path().string(), clock.Fn(), 0);
  keepAll.Prune();
  for (const char* f : files) EXPECT_TRUE(fs::exists(dir.Path() / f)) << f;

  dateRollFile week(dir.Path().string(), clock.Fn(), 7);
  week.Prune();
  // Seven days back from 1 May is 24 April. That day is still kept, so 23 April is the newest file
  // to go.
  const std::set<std::string> gone = {"app-2024-04-01.log", "app-2024-04-23.log"};
  for (const char* f : files) EXPECT_EQ(fs::exists(dir.Path() / f), !gone.contains(f)) << f;
  EXPECT_TRUE(fs::is_directory(dir.Path() / "app-2024-01-01.log"));

  // The first entry of a new day prunes again with the window moved on.
  clock.Set("2024-05-02T00:00:01+08:00");
  // On 2 May the window starts at 25 April, so the file of 24 April, spared before, is deleted by
  // this write without a call to Prune.
  ASSERT_TRUE(week.Write("{}\n").has_value());
  EXPECT_FALSE(fs::exists(dir.Path() / "app-2024-04-24.log"));
  EXPECT_TRUE(fs::exists(dir.Path() / "app-2024-04-30.log"));
  EXPECT_TRUE(fs::exists(dir.Path() / "app-2024-05-01.log"));
}

TEST(LoggerFile, ConcurrentEntriesStayWholeLines) {
  testutil::TempDir dir;
  ManualClock clock("2024-05-01T10:00:00+08:00");
  AppLogger logger(LogLevel::Info, nullptr, std::make_unique<dateRollFile>(dir.Path().string(), clock.Fn()),
                   clock.Fn());
  constexpr int kThreads = 8, kEach = 200;
  // Long lines make it more likely that entries mixed into each other would show.
  const std::string payload(300, 'p');
  std::vector<std::thread> threads;
  // The thread number is captured by value because the loop changes it. The logger is captured by
  // reference, which holds because all threads are joined before it is destroyed.
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) logger.Info("entry", {{"thread", t}, {"i", i}, {"payload", payload}});
    });
  for (auto& th : threads) th.join();

  // The logger is still open and Sync was not called, so the entries must already be readable from
  // the file at this point.
  const auto lines = SplitLines(ReadFile(dir.Path() / "app-2024-05-01.log"));
  ASSERT_EQ(lines.size(), std::size_t{kThreads * kEach});
  // Holds the next number expected from each thread. Threads may alternate in any way, but within
  // one thread the numbers must run from 0 without a gap.
  std::vector<int> next(kThreads, 0);
  for (const auto& line : lines) {
    boost::system::error_code ec;
    const auto v = boost::json::parse(line, ec);
    ASSERT_FALSE(ec) << line;
    const auto& o = v.as_object();
    const auto t = o.at("thread").as_int64();
    // Each thread's entries arrive complete and in the order it wrote them.
    EXPECT_EQ(o.at("i").as_int64(), next[t]++);
    EXPECT_EQ(o.at("payload").as_string(), payload);
  }
}

TEST(LoggerInit, BuildsTheApplicationLogger) {
  testutil::TempDir dir;
  // None of the three nested folders exists, so NewLogger has to create them all.
  const fs::path logs = dir.Path() / "a" / "b" / "logs";
  // Taken before the entry is written, so that a run across midnight accepts either of the two
  // days.
  const std::string dayBefore = FormatDate(Now());
  testing::internal::CaptureStdout();
  auto lg = NewLogger("ERROR", logs.string(), 0);
  ASSERT_TRUE(lg.has_value());
  AppLogger& log = **lg;
  log.Warn("below the minimum");
  log.Error("to both outputs", {{"n", 1}});
  const std::string out = testing::internal::GetCapturedStdout();

  EXPECT_EQ(out.find("below the minimum"), std::string::npos);
  EXPECT_NE(out.find("\tERROR\ttests/logger_test.cpp:"), std::string::npos) << out;
  EXPECT_NE(out.find("\tto both outputs\t{\"n\": 1}\n"), std::string::npos) << out;
  struct stat st {};
  ASSERT_EQ(::stat(logs.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755 & ~CurrentUmask());
  std::vector<fs::path> written;
  for (const auto& e : fs::directory_iterator(logs)) written.push_back(e.path());
  // One file is expected, as a single day's file holds everything that was logged.
  ASSERT_EQ(written.size(), 1u);
  // The entry's day, read from the real clock around the call.
  const std::set<std::string> days = {"app-" + dayBefore + ".log", "app-" + FormatDate(Now()) + ".log"};
  EXPECT_TRUE(days.contains(written[0].filename().string())) << written[0];
  EXPECT_NE(ReadFile(written[0]).find("\"msg\":\"to both outputs\",\"n\":1}\n"), std::string::npos);
}

TEST(LoggerInit, WithoutAUsableFolderOnlyTheConsoleIsWritten) {
  testutil::TempDir dir;
  const fs::path blocker = dir.Path() / "blocker";
  WriteFile(blocker, "a file where the folder should be");
  // An empty folder name could end up meaning the current directory, so the test also watches for
  // a daily file there. Whether one existed beforehand is remembered, since only a change counts.
  const fs::path cwdDay = fs::current_path() / ("app-" + FormatDate(Now()) + ".log");
  const bool existedBefore = fs::exists(cwdDay);

  // Two unusable settings: no folder at all, and a folder below a plain file, which cannot be
  // created.
  for (const std::string& logDir : {std::string(), (blocker / "logs").string()}) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    auto lg = NewLogger("info", logDir, 3);
    ASSERT_TRUE(lg.has_value()) << logDir;
    (*lg)->Info("console only");
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("\tconsole only\n"), std::string::npos) << logDir;
    // Going on without a file is not an error here: the logger is still built and nothing is
    // reported on stderr.
    EXPECT_EQ(err, "") << logDir;
  }
  EXPECT_EQ(fs::exists(cwdDay), existedBefore);
  // The blocking file must be the only thing left in the temporary folder, so nothing was created
  // beside it.
  EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(dir.Path()), fs::directory_iterator()), std::vector<fs::path>{blocker});
}
