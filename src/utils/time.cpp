#include "utils/time.hpp"

#include <chrono>
#include <ctime>

#include <fmt/format.h>

namespace corvessa {
namespace {

struct Civil {
  int year;
  unsigned month, day, hour, minute, second;
};

Civil ToCivil(const Time& t) {
  using namespace std::chrono;
  const std::int64_t local = t.sec + t.offset;
  std::int64_t days = local / 86400;
  std::int64_t rem = local % 86400;
  if (rem < 0) {
    rem += 86400;
    days -= 1;
  }
  const year_month_day ymd{sys_days{std::chrono::days{days}}};
  return Civil{int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()), unsigned(rem / 3600),
               unsigned(rem % 3600 / 60), unsigned(rem % 60)};
}

std::int64_t DaysFromCivil(int y, unsigned m, unsigned d) {
  using namespace std::chrono;
  return sys_days{year{y} / month{m} / day{d}}.time_since_epoch().count();
}

// ".1234" for 123400000 ns, "" for 0.
std::string TrimmedFraction(std::int32_t nsec) {
  if (nsec == 0) return {};
  std::string digits = fmt::format("{:09d}", nsec);
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  return "." + digits;
}

std::string Offset(std::int32_t offset, bool colon) {
  const char sign = offset < 0 ? '-' : '+';
  const int abs = offset < 0 ? -offset : offset;
  return colon ? fmt::format("{}{:02d}:{:02d}", sign, abs / 3600, abs % 3600 / 60)
               : fmt::format("{}{:02d}{:02d}", sign, abs / 3600, abs % 3600 / 60);
}

std::string DateTime(const Civil& c, char sep) {
  return fmt::format("{:04d}-{:02d}-{:02d}{}{:02d}:{:02d}:{:02d}", c.year, c.month, c.day, sep, c.hour, c.minute,
                     c.second);
}

// Reads exactly n digits at pos.
bool Digits(std::string_view s, std::size_t pos, std::size_t n, unsigned& out) {
  if (pos + n > s.size()) return false;
  unsigned v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const char ch = s[pos + i];
    if (ch < '0' || ch > '9') return false;
    v = v * 10 + unsigned(ch - '0');
  }
  out = v;
  return true;
}

}  // namespace

Time InLocalZone(std::int64_t unixSec, std::int32_t nsec) {
  std::tm tm{};
  const std::time_t tt = static_cast<std::time_t>(unixSec);
  localtime_r(&tt, &tm);
  return Time{unixSec, nsec, static_cast<std::int32_t>(tm.tm_gmtoff)};
}

Time Now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return InLocalZone(ts.tv_sec, static_cast<std::int32_t>(ts.tv_nsec));
}

std::string FormatStored(const Time& t) {
  return DateTime(ToCivil(t), ' ') + TrimmedFraction(t.nsec) + Offset(t.offset, true);
}

std::string FormatRFC3339(const Time& t) {
  return DateTime(ToCivil(t), 'T') + TrimmedFraction(t.nsec) + (t.offset == 0 ? "Z" : Offset(t.offset, true));
}

std::string FormatLogTime(const Time& t) {
  return DateTime(ToCivil(t), 'T') + fmt::format(".{:03d}", t.nsec / 1000000) +
         (t.offset == 0 ? "Z" : Offset(t.offset, false));
}

std::string FormatDate(const Time& t) {
  const Civil c = ToCivil(t);
  return fmt::format("{:04d}-{:02d}-{:02d}", c.year, c.month, c.day);
}

std::string FormatPlain(const Time& t) {
  const Civil c = ToCivil(t);
  return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d}", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

std::optional<Time> ParseTime(std::string_view s) {
  unsigned y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  if (!Digits(s, 0, 4, y) || s.size() < 10 || s[4] != '-' || !Digits(s, 5, 2, mo) || s[7] != '-' ||
      !Digits(s, 8, 2, d))
    return std::nullopt;
  if (mo < 1 || mo > 12 || d < 1 || d > 31) return std::nullopt;
  std::size_t pos = 10;
  std::int32_t nsec = 0;
  std::int32_t offset = 0;
  if (pos < s.size() && (s[pos] == ' ' || s[pos] == 'T')) {
    if (!Digits(s, pos + 1, 2, h) || pos + 3 >= s.size() || s[pos + 3] != ':' || !Digits(s, pos + 4, 2, mi))
      return std::nullopt;
    pos += 6;
    if (pos < s.size() && s[pos] == ':') {
      if (!Digits(s, pos + 1, 2, sec)) return std::nullopt;
      pos += 3;
      if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
        ++pos;
        std::size_t n = 0;
        std::int64_t frac = 0;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
          if (n < 9) frac = frac * 10 + (s[pos] - '0'), ++n;
          ++pos;
        }
        if (n == 0) return std::nullopt;
        for (; n < 9; ++n) frac *= 10;
        nsec = static_cast<std::int32_t>(frac);
      }
    }
    if (h > 23 || mi > 59 || sec > 60) return std::nullopt;
    if (pos < s.size()) {
      if (s[pos] == 'Z' || s[pos] == 'z') {
        ++pos;
      } else if (s[pos] == '+' || s[pos] == '-') {
        const int sign = s[pos] == '-' ? -1 : 1;
        unsigned oh = 0, om = 0;
        if (!Digits(s, pos + 1, 2, oh)) return std::nullopt;
        pos += 3;
        if (pos < s.size() && s[pos] == ':') ++pos;
        if (!Digits(s, pos, 2, om)) return std::nullopt;
        pos += 2;
        offset = sign * static_cast<std::int32_t>(oh * 3600 + om * 60);
      }
    }
  }
  if (pos != s.size()) return std::nullopt;
  const std::int64_t days = DaysFromCivil(static_cast<int>(y), mo, d);
  const std::int64_t local = days * 86400 + h * 3600 + mi * 60 + sec;
  return Time{local - offset, nsec, offset};
}

}  // namespace corvessa
