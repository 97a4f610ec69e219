/*
 * Each entry is filtered by level, stamped once, encoded as a tab-separated console line and a
 * JSON line, and handed to the outputs that exist, console first. The daily file reads the clock
 * under its own lock, prunes old files when the date differs from the last pruning, switches
 * descriptors when the date differs from the open file's, and then appends. Console output has a
 * separate mutex, so one thread's file write does not block another's console line. Write failures
 * go to standard error rather than back to the caller that logged.
 */
#include "utils/logger.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <system_error>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "utils/folder.hpp"

namespace corvessa::inline utils {
namespace {

namespace fs = std::filesystem;

// Both tables are indexed by LogLevel's numeric value, so their order must follow the enum: index
// 2 is Warn, "warn" and "WARN".
constexpr std::array<std::string_view, 7> kLevelNames = {"debug", "info", "warn", "error", "dpanic", "panic", "fatal"};
constexpr std::array<std::string_view, 7> kLevelTexts = {"DEBUG", "INFO", "WARN", "ERROR", "DPANIC", "PANIC", "FATAL"};

std::string_view LevelText(LogLevel l) { return kLevelTexts[static_cast<std::size_t>(l)]; }

std::string ErrnoText(int err) { return std::generic_category().message(err); }

// A JSON string literal; text is written byte for byte apart from the escapes JSON requires.
std::string Quote(std::string_view s) { return boost::json::serialize(boost::json::string(s)); }

// The variant's type decides the JSON form, so the text "5" is written in quotes and the integer 5
// without them.
std::string ValueText(const LogField::Value& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return Quote(x);
        } else if constexpr (std::is_same_v<T, bool>) {
          return x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
          // Shortest round-trip form ("1.5", "100"); JSON has no literal for NaN or infinities.
          return std::isfinite(x) ? fmt::format("{}", x) : Quote(fmt::format("{}", x));
        } else {
          // Signed and unsigned whole numbers both end here.
          return fmt::format("{}", x);
        }
      },
      v);
}

// "utils/logger.cpp:42": the last folder, the file name and the line.
std::string ShortCaller(const std::source_location& loc) {
  std::string_view path = loc.file_name();
  const auto last = path.rfind('/');
  // "/srv/app/utils/logger.cpp" becomes "utils/logger.cpp"; a path with a single slash stays
  // whole. The test last > 0 keeps last - 1 from wrapping round when the only slash is the first
  // character.
  if (last != std::string_view::npos && last > 0) {
    const auto prev = path.rfind('/', last - 1);
    if (prev != std::string_view::npos) path = path.substr(prev + 1);
  }
  return fmt::format("{}:{}", path, loc.line());
}

// time \t LEVEL \t caller \t msg [\t {"key": value, ...}]
std::string ConsoleLine(std::string_view ts, LogLevel l, std::string_view caller, std::string_view msg,
                        const LogFields& fields) {
  std::string line;
  // Only an estimate to save reallocations: 16 for the level, tabs and newline, 24 for each field.
  // Longer values simply make the string grow.
  line.reserve(ts.size() + caller.size() + msg.size() + 16 + fields.size() * 24);
  line.append(ts).append("\t").append(LevelText(l)).append("\t").append(caller).append("\t").append(msg);
  if (!fields.empty()) {
    line += "\t{";
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i > 0) line += ", ";
      line += Quote(fields[i].key);
      line += ": ";
      line += ValueText(fields[i].value);
    }
    line += '}';
  }
  line += '\n';
  return line;
}

// {"level":"INFO","ts":"...","caller":"...","msg":"...","key":value,...}
std::string FileLine(std::string_view ts, LogLevel l, std::string_view caller, std::string_view msg,
                     const LogFields& fields) {
  std::string line = "{\"level\":";
  line += Quote(LevelText(l));
  line += ",\"ts\":";
  line += Quote(ts);
  line += ",\"caller\":";
  line += Quote(caller);
  line += ",\"msg\":";
  line += Quote(msg);
  // Fields follow the four fixed keys in the order given. Keys are not compared, so a repeated key
  // is written twice.
  for (const auto& f : fields) {
    line += ',';
    line += Quote(f.key);
    line += ':';
    line += ValueText(f.value);
  }
  line += "}\n";
  return line;
}

std::string DayFileName(std::string_view day) { return fmt::format("app-{}.log", day); }

// The date of a daily file name ("app-2024-05-01.log" -> "2024-05-01"), or empty for any other name.
std::string DayOfFileName(std::string_view name) {
  constexpr std::string_view prefix = "app-", suffix = ".log";
  constexpr std::size_t dateLen = 10;
  // Only names of exactly 4 + 10 + 4 = 18 characters get past this, so the substr below stays
  // within the name.
  if (name.size() != prefix.size() + dateLen + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix))
    return {};
  const std::string_view date = name.substr(prefix.size(), dateLen);
  const auto t = ParseTime(date);
  // Reading back and writing again rejects impossible dates such as 2024-02-31.
  if (!t || FormatDate(*t) != date) return {};
  return std::string(date);
}

}  // namespace

LogLevel ParseLogLevel(std::string_view name) {
  auto find = [](std::string_view n) -> std::optional<LogLevel> {
    // The position in the table is the level itself, hence the cast.
    for (std::size_t i = 0; i < kLevelNames.size(); ++i)
      if (kLevelNames[i] == n) return static_cast<LogLevel>(i);
    return std::nullopt;
  };
  if (auto l = find(name)) return *l;
  std::string lower(name);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return find(lower).value_or(LogLevel::Info);
}

// ---- dateRollFile ----

dateRollFile::dateRollFile(std::string dir, std::function<Time()> clock, int maxDays)
    : dir_(std::move(dir)), clock_(std::move(clock)), maxDays_(maxDays) {}

dateRollFile::~dateRollFile() {
  if (fd_ >= 0) ::close(fd_);
}

// The caller must hold mu_. The old descriptor and its date are cleared before the new open, so a
// failure leaves fd_ at -1 and day_ empty rather than pointing at a closed file.
Status dateRollFile::OpenDay(const std::string& day) {
  if (fd_ >= 0) {
    ::close(fd_);  // a failed close loses nothing we could still save
    fd_ = -1;
    day_.clear();
  }
  const std::string path = (fs::path(dir_) / DayFileName(day)).string();
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return Err(fmt::format("open {}: {}", path, ErrnoText(errno)));
  fd_ = fd;
  day_ = day;
  return {};
}

Status dateRollFile::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  // The clock is read under the lock so that two entries racing across midnight cannot reopen the old day.
  const Time now = clock_();
  const std::string today = FormatDate(now);
  // Compared with its own date rather than the open file's, so a failed open does not cause
  // another pruning at every retry that day.
  if (prunedDay_ != today) PruneLocked(now);
  if (fd_ < 0 || day_ != today) {
    if (auto st = OpenDay(today); !st) return st;
  }
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  // write() may take only part of the bytes, so the loop goes on from where it stopped. An
  // interrupted call is repeated with the same remainder. After any other error, the part already
  // written stays in the file.
  while (left > 0) {
    const ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(fmt::format("write {}: {}", (fs::path(dir_) / DayFileName(day_)).string(), ErrnoText(errno)));
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return {};
}

Status dateRollFile::Sync() {
  // The lock keeps a concurrent Write from closing or replacing the descriptor during the fsync.
  std::lock_guard lock(mu_);
  if (fd_ < 0) return {};
  if (::fsync(fd_) != 0)
    return Err(fmt::format("sync {}: {}", (fs::path(dir_) / DayFileName(day_)).string(), ErrnoText(errno)));
  return {};
}

void dateRollFile::Prune() {
  std::lock_guard lock(mu_);
  PruneLocked(clock_());
}

// The caller must hold mu_. The date is recorded before anything else, so neither a disabled
// window nor a failed deletion makes Write try again before the next change of day.
void dateRollFile::PruneLocked(const Time& now) {
  prunedDay_ = FormatDate(now);
  if (maxDays_ <= 0) return;
  // Same offset, whole days back: the civil date exactly maxDays before today. Dates as YYYY-MM-DD compare
  // in calendar order.
  const Time cutoffTime{now.sec - static_cast<std::int64_t>(maxDays_) * 86400, now.nsec, now.offset};
  // With maxDays 7 and today 2024-05-10 the cutoff is 2024-05-03: that day's file stays and the
  // one of 2024-05-02 goes.
  const std::string cutoff = FormatDate(cutoffTime);
  // The error_code overloads stop the scan quietly when the folder cannot be read, instead of
  // throwing into the code that logs.
  std::error_code ec;
  fs::directory_iterator it(dir_, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string day = DayOfFileName(it->path().filename().string());
    // An empty day marks a name that is not a daily log, so other files in the folder are left
    // alone.
    if (day.empty() || day >= cutoff) continue;
    std::error_code fileEc;
    if (it->is_regular_file(fileEc)) fs::remove(it->path(), fileEc);
  }
}

// ---- AppLogger ----

void StdoutConsole(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

AppLogger::AppLogger(LogLevel min, Console console, std::unique_ptr<dateRollFile> file, std::function<Time()> clock)
    : min_(min), console_(std::move(console)), file_(std::move(file)), clock_(std::move(clock)) {}

void AppLogger::Log(LogLevel l, std::string_view msg, LogFields fields, std::source_location loc) {
  if (!Enabled(l)) return;
  // One reading of the clock serves both lines, so an entry has the same time on the console and
  // in the file. The lines are built before any lock is taken, which keeps the locked sections
  // short.
  const std::string ts = FormatLogTime(clock_());
  const std::string caller = ShortCaller(loc);
  const std::string consoleLine = console_ ? ConsoleLine(ts, l, caller, msg, fields) : std::string();
  const std::string fileLine = file_ ? FileLine(ts, l, caller, msg, fields) : std::string();

  if (console_) {
    std::lock_guard lock(consoleMu_);
    console_(consoleLine);
  }
  if (file_) {
    if (auto st = file_->Write(fileLine); !st) {
      // The entry is lost for the file only; the operator learns why on standard error.
      const std::string report = fmt::format("{} write error: {}\n", FormatLogTime(clock_()), st.error().What());
      std::fwrite(report.data(), 1, report.size(), stderr);
      std::fflush(stderr);
    }
  }
  // Only fatal entries force the disk here, since the process is expected to end soon after; lower
  // levels avoid the cost of an fsync.
  if (l == LogLevel::Fatal) Sync();
}

void AppLogger::Sync() {
  // Nothing more can be done about a failed flush of the log itself.
  if (file_) (void)file_->Sync();
}

// Returns a logger in every case; without a usable folder, file stays null and Log skips the JSON
// line.
Result<std::unique_ptr<AppLogger>> NewLogger(std::string_view level, std::string_view dir, int maxDays) {
  std::unique_ptr<dateRollFile> file;
  if (!dir.empty() && MakeFolderTree(std::string(dir))) {
    file = std::make_unique<dateRollFile>(std::string(dir), Now, maxDays);
    // This also records today's date as pruned, so the first Write on the same day does not scan
    // the folder again.
    file->Prune();
  }
  return std::make_unique<AppLogger>(ParseLogLevel(level), StdoutConsole, std::move(file));
}

}  // namespace corvessa::inline utils
