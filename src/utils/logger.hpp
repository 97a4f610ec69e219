#pragma once
// The application log: operator-facing entries (start-up, infrastructure failures, one access entry per
// request) written as tab-separated lines to the console and as JSON lines to one file per day.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "utils/error.hpp"
#include "utils/time.hpp"

namespace corvessa::inline utils {

// Lowest first; an entry is written when its level is at least the logger's minimum.
enum class LogLevel { Debug, Info, Warn, Error, DPanic, Panic, Fatal };

// "debug" ... "fatal", tried as written and then in lower case; an empty or unknown name gives Info.
LogLevel ParseLogLevel(std::string_view name);

// One named value of an entry: text, a whole number or a real number (written as JSON numbers), or a bool.
struct LogField {
  using Value = std::variant<std::string, std::int64_t, std::uint64_t, double, bool>;

  std::string key;
  Value value;

  LogField(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
  LogField(std::string k, const char* v) : key(std::move(k)), value(std::string(v)) {}
  LogField(std::string k, std::string_view v) : key(std::move(k)), value(std::string(v)) {}
  LogField(std::string k, int v) : key(std::move(k)), value(std::int64_t{v}) {}
  LogField(std::string k, long v) : key(std::move(k)), value(std::int64_t{v}) {}
  LogField(std::string k, long long v) : key(std::move(k)), value(std::int64_t{v}) {}
  LogField(std::string k, unsigned v) : key(std::move(k)), value(std::uint64_t{v}) {}
  LogField(std::string k, unsigned long v) : key(std::move(k)), value(std::uint64_t{v}) {}
  LogField(std::string k, unsigned long long v) : key(std::move(k)), value(std::uint64_t{v}) {}
  LogField(std::string k, double v) : key(std::move(k)), value(v) {}
  LogField(std::string k, bool v) : key(std::move(k)), value(v) {}
};
using LogFields = std::vector<LogField>;

// The daily file writer: entries go to "app-YYYY-MM-DD.log" in its folder, the date being the local date of
// the clock at each write. A day's file is opened (append, create, 0644) at the first entry of that day.
class dateRollFile {
 public:
  // maxDays > 0 keeps the files of the last maxDays days before today (and today's); older
  // app-YYYY-MM-DD.log files are deleted when pruning. maxDays <= 0 keeps everything.
  explicit dateRollFile(std::string dir, std::function<Time()> clock = Now, int maxDays = 0);
  ~dateRollFile();
  dateRollFile(const dateRollFile&) = delete;
  dateRollFile& operator=(const dateRollFile&) = delete;

  // Appends one encoded entry to today's file, switching files when the day has changed. A failure to
  // open leaves no file open, so the next write tries again.
  Status Write(std::string_view bytes);
  // Forces the open file to disk; with no open file there is nothing to do.
  Status Sync();
  // Deletes the files older than the window (see maxDays). Also done at each change of day.
  void Prune();

 private:
  Status OpenDay(const std::string& day);
  void PruneLocked(const Time& now);

  std::string dir_;
  std::function<Time()> clock_;
  int maxDays_;
  std::mutex mu_;
  int fd_ = -1;
  std::string day_;        // date of the open file
  std::string prunedDay_;  // date of the last pruning
};

// Writes one console line to standard output in a single write and flushes it.
void StdoutConsole(std::string_view line);

class AppLogger {
 public:
  using Console = std::function<void(std::string_view)>;

  // console receives each encoded console line (StdoutConsole in the server; empty = no console output);
  // file, when given, receives each encoded JSON line.
  AppLogger(LogLevel min, Console console, std::unique_ptr<dateRollFile> file, std::function<Time()> clock = Now);

  bool Enabled(LogLevel l) const { return l >= min_; }

  void Log(LogLevel l, std::string_view msg, LogFields fields = {},
           std::source_location loc = std::source_location::current());
  void Debug(std::string_view msg, LogFields fields = {}, std::source_location loc = std::source_location::current()) {
    Log(LogLevel::Debug, msg, std::move(fields), loc);
  }
  void Info(std::string_view msg, LogFields fields = {}, std::source_location loc = std::source_location::current()) {
    Log(LogLevel::Info, msg, std::move(fields), loc);
  }
  void Warn(std::string_view msg, LogFields fields = {}, std::source_location loc = std::source_location::current()) {
    Log(LogLevel::Warn, msg, std::move(fields), loc);
  }
  void Error(std::string_view msg, LogFields fields = {}, std::source_location loc = std::source_location::current()) {
    Log(LogLevel::Error, msg, std::move(fields), loc);
  }
  // Writes to every output and forces the file to disk. The process is not ended here: the caller returns
  // exit status 1, which keeps start-up testable in-process.
  void Fatal(std::string_view msg, LogFields fields = {}, std::source_location loc = std::source_location::current()) {
    Log(LogLevel::Fatal, msg, std::move(fields), loc);
  }

  // Forces the file output to disk.
  void Sync();

 private:
  LogLevel min_;
  Console console_;
  std::unique_ptr<dateRollFile> file_;
  std::function<Time()> clock_;
  std::mutex consoleMu_;
};

// Builds the application's logger: console output on standard output, plus daily files in dir when dir
// is not empty and can be created with its parents (0755); a folder that cannot be made leaves the console
// output only, without a message. Old files are pruned once (maxDays, see dateRollFile).
Result<std::unique_ptr<AppLogger>> NewLogger(std::string_view level, std::string_view dir, int maxDays = 0);

}  // namespace corvessa::inline utils
