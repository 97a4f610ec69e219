/*
 * Converts between instants held as Unix seconds and their text forms, and between nanosecond
 * counts and duration text. Writers shift an instant by its zone offset, split it into calendar
 * fields and then add separators, fraction and zone; the date readers go the other way, collecting
 * fields, turning them into a day count and, for stored times, taking the offset off again.
 * Durations bypass the calendar and work on unsigned magnitudes so that the full signed 64-bit
 * range fits. Readers report bad text as nullopt, and nothing here keeps state between calls.
 */
#include "utils/time.hpp"

#include <chrono>
#include <ctime>

#include <fmt/format.h>

namespace corvessa::inline utils {
namespace {

// Calendar fields as a clock in the time's own zone shows them. The offset is already added in and
// not kept, so a formatter that prints a zone must take it from the Time again.
struct Civil {
  int year;
  unsigned month, day, hour, minute, second;
};

Civil ToCivil(const Time& t) {
  using namespace std::chrono;
  const std::int64_t local = t.sec + t.offset;
  std::int64_t days = local / 86400;
  std::int64_t rem = local % 86400;
  // C++ division rounds toward zero, so instants before 1970 leave a negative remainder. Borrowing
  // one day repairs that: local -1 gives days 0 and rem -1, which become day -1 and 86399, or
  // 1969-12-31 23:59:59.
  if (rem < 0) {
    rem += 86400;
    days -= 1;
  }
  const year_month_day ymd{sys_days{std::chrono::days{days}}};
  return Civil{int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()), unsigned(rem / 3600),
               unsigned(rem % 3600 / 60), unsigned(rem % 60)};
}

// The inverse of the date half of ToCivil: days since 1970-01-01, negative before it. 1994-11-06
// gives 9075.
std::int64_t DaysFromCivil(int y, unsigned m, unsigned d) {
  using namespace std::chrono;
  return sys_days{year{y} / month{m} / day{d}}.time_since_epoch().count();
}

// ".1234" for 123400000 ns, "" for 0.
std::string TrimmedFraction(std::int32_t nsec) {
  // Zero has to leave early, because stripping its digits would empty the string and leave a lone
  // point.
  if (nsec == 0) return {};
  // Padding to nine digits keeps the leading zeros that carry the place value: 5000000 ns becomes
  // "005000000" and then ".005".
  std::string digits = fmt::format("{:09d}", nsec);
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  return "." + digits;
}

std::string Offset(std::int32_t offset, bool colon) {
  const char sign = offset < 0 ? '-' : '+';
  // Hours and minutes are split from the magnitude, since dividing a negative offset would put a
  // sign on both parts. -12600 gives '-', 3 and 30, hence "-03:30".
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
  // This bounds check lets callers pass a position at or past the end without testing it first. On
  // either failure out keeps its former value.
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

// The offset is looked up for the given instant and not for the present one, so times on either
// side of a daylight-saving change can carry different offsets. The instant itself passes through
// unchanged.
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

// Offset zero is written as "+00:00" here, while the RFC 3339 and log forms write "Z"; ParseTime
// reads both.
std::string FormatStored(const Time& t) {
  return DateTime(ToCivil(t), ' ') + TrimmedFraction(t.nsec) + Offset(t.offset, true);
}

std::string FormatRFC3339(const Time& t) {
  return DateTime(ToCivil(t), 'T') + TrimmedFraction(t.nsec) + (t.offset == 0 ? "Z" : Offset(t.offset, true));
}

std::string FormatLogTime(const Time& t) {
  // Integer division cuts to the millisecond instead of rounding, so 999999999 ns prints as .999
  // and can't carry into the seconds.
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

// Walks the text once with pos as cursor: a mandatory date, then an optional clock, fraction and
// zone. Fields that are absent keep their zero defaults, so a bare date means midnight UTC.
std::optional<Time> ParseTime(std::string_view s) {
  unsigned y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  // The order of these tests matters: the length check must come before s[4] and s[7] are indexed.
  if (!Digits(s, 0, 4, y) || s.size() < 10 || s[4] != '-' || !Digits(s, 5, 2, mo) || s[7] != '-' ||
      !Digits(s, 8, 2, d))
    return std::nullopt;
  if (mo < 1 || mo > 12 || d < 1 || d > 31) return std::nullopt;
  std::size_t pos = 10;
  std::int32_t nsec = 0;
  std::int32_t offset = 0;
  if (pos < s.size() && (s[pos] == ' ' || s[pos] == 'T')) {
    // With pos on the separator, hours sit at pos + 1, the colon at pos + 3 and minutes at pos +
    // 4, which is why pos then moves by six.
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
          // Digits past the ninth are consumed but dropped, so finer fractions are truncated to
          // the nanosecond and frac can't overflow.
          if (n < 9) frac = frac * 10 + (s[pos] - '0'), ++n;
          ++pos;
        }
        if (n == 0) return std::nullopt;
        // Scales a short fraction up to nanoseconds: ".5" is read as 5 with n = 1, and eight more
        // factors of ten give 500000000.
        for (; n < 9; ++n) frac *= 10;
        nsec = static_cast<std::int32_t>(frac);
      }
    }
    // Second 60 is let through for leap seconds; the arithmetic below turns 23:59:60 into 00:00:00
    // of the next day.
    if (h > 23 || mi > 59 || sec > 60) return std::nullopt;
    if (pos < s.size()) {
      if (s[pos] == 'Z' || s[pos] == 'z') {
        ++pos;
      } else if (s[pos] == '+' || s[pos] == '-') {
        const int sign = s[pos] == '-' ? -1 : 1;
        unsigned oh = 0, om = 0;
        if (!Digits(s, pos + 1, 2, oh)) return std::nullopt;
        pos += 3;
        // Skipping an optional colon lets "+08:00" and "+0800" share the code that follows.
        if (pos < s.size() && s[pos] == ':') ++pos;
        if (!Digits(s, pos, 2, om)) return std::nullopt;
        pos += 2;
        offset = sign * static_cast<std::int32_t>(oh * 3600 + om * 60);
      }
    }
  }
  // Leftover text fails here, including an unexpected character straight after the date or the
  // clock, which the branches above simply step around.
  if (pos != s.size()) return std::nullopt;
  const std::int64_t days = DaysFromCivil(static_cast<int>(y), mo, d);
  const std::int64_t local = days * 86400 + h * 3600 + mi * 60 + sec;
  // The fields were local time, so the offset is subtracted to reach UTC: 14:05:09 with +08:00
  // loses 28800 seconds and becomes 06:05:09. The offset is stored so the time can be shown as it
  // was written.
  return Time{local - offset, nsec, offset};
}

namespace {

// Sunday must stay first, because FormatHTTPDate indexes this table with weekday::c_encoding(),
// where Sunday is 0.
constexpr const char* kShortDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kLongDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
// Indexed from zero, so readers add 1 to the position found and FormatHTTPDate subtracts 1 from
// the month.
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool SameLetters(std::string_view a, std::string_view b) {
  // Near the end of the text the scanner passes a shortened piece, which this length test turns
  // into a plain mismatch.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char ch) { return ch >= 'A' && ch <= 'Z' ? char(ch - 'A' + 'a') : ch; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Reads the pieces of an HTTP date from left to right; any mismatch leaves it failed.
class DateScanner {
 public:
  explicit DateScanner(std::string_view s) : s_(s) {}

  // Demands that the whole text was used, so trailing characters fail too. Values returned by the
  // other methods mean something only once this is true.
  bool Ok() const { return ok_ && pos_ == s_.size(); }

  void Literal(std::string_view lit) {
    if (ok_ && s_.substr(pos_, lit.size()) == lit)
      pos_ += lit.size();
    else
      ok_ = false;
  }
  // One of the names, letter case ignored; the longest that fits wins.
  template <std::size_t N>
  unsigned Name(const char* const (&names)[N]) {
    // N stands for "nothing found", as it is one past the last valid index.
    std::size_t best = N, bestLen = 0;
    for (std::size_t i = 0; i < N && ok_; ++i) {
      const std::string_view name = names[i];
      if (name.size() > bestLen && SameLetters(s_.substr(pos_, name.size()), name)) best = i, bestLen = name.size();
    }
    if (best == N) {
      ok_ = false;
      return 0;
    }
    pos_ += bestLen;
    return static_cast<unsigned>(best);
  }
  unsigned Fixed(std::size_t n) {
    unsigned v = 0;
    if (ok_ && Digits(s_, pos_, n, v))
      pos_ += n;
    else
      ok_ = false;
    return v;
  }
  // A day of the month as asctime writes it: padded with a blank, or one or two digits.
  unsigned PaddedDay() {
    if (ok_ && pos_ < s_.size() && s_[pos_] == ' ') ++pos_;
    unsigned v = 0;
    // Two digits are tried before one, otherwise "16" would be read as 1 with the 6 left over. For
    // " 6 " the blank is skipped, the two-digit read fails on the second blank and the one-digit
    // read gives 6.
    if (ok_ && Digits(s_, pos_, 2, v)) {
      pos_ += 2;
    } else if (ok_ && Digits(s_, pos_, 1, v)) {
      pos_ += 1;
    } else {
      ok_ = false;
    }
    return v;
  }
  void Clock(unsigned& h, unsigned& m, unsigned& sec) {
    h = Fixed(2);
    Literal(":");
    m = Fixed(2);
    Literal(":");
    sec = Fixed(2);
  }

 private:
  std::string_view s_;
  // Moves only over text that has matched, so it never passes s_.size(); substr would throw if it
  // did.
  std::size_t pos_ = 0;
  // Once false it stays false, and later reads neither move nor succeed. That lets ParseHTTPDate
  // list a form's pieces without testing each one.
  bool ok_ = true;
};

std::optional<std::int64_t> HTTPDateToUnix(int year, unsigned month, unsigned day, unsigned h, unsigned m,
                                           unsigned s) {
  using namespace std::chrono;
  if (month < 1 || month > 12 || h > 23 || m > 59 || s > 59) return std::nullopt;
  // Checks the day against the actual month length and leap years, so 29 Feb 1995 is refused.
  if (!year_month_day{std::chrono::year{year} / std::chrono::month{month} / std::chrono::day{day}}.ok())
    return std::nullopt;
  // For 1994-11-06 08:49:37 this is 9075 * 86400 + 31777 = 784111777.
  return DaysFromCivil(year, month, day) * 86400 + h * 3600 + m * 60 + s;
}

}  // namespace

std::string FormatHTTPDate(std::int64_t unixSec) {
  using namespace std::chrono;
  const Civil c = ToCivil(Time{unixSec, 0, 0});
  const weekday wd{sys_days{year{c.year} / month{c.month} / day{c.day}}};
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kShortDays[wd.c_encoding()], c.day,
                     kMonths[c.month - 1], c.year, c.hour, c.minute, c.second);
}

// Tries each form with a fresh scanner from the start of the text. Once a form matches in full its
// result is final, even when the date check then gives nullopt.
std::optional<std::int64_t> ParseHTTPDate(std::string_view text) {
  unsigned h = 0, m = 0, s = 0;
  {  // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
    DateScanner in(text);
    // The weekday must be a known name, but its index is dropped; the result comes from the date
    // fields alone.
    in.Name(kShortDays);
    in.Literal(", ");
    const unsigned day = in.Fixed(2);
    in.Literal(" ");
    const unsigned month = in.Name(kMonths) + 1;
    in.Literal(" ");
    const unsigned year = in.Fixed(4);
    in.Literal(" ");
    in.Clock(h, m, s);
    in.Literal(" GMT");
    if (in.Ok()) return HTTPDateToUnix(static_cast<int>(year), month, day, h, m, s);
  }
  {  // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"; two-digit years from 69 on are of the 1900s.
    DateScanner in(text);
    in.Name(kLongDays);
    in.Literal(", ");
    const unsigned day = in.Fixed(2);
    in.Literal("-");
    const unsigned month = in.Name(kMonths) + 1;
    in.Literal("-");
    const unsigned yy = in.Fixed(2);
    in.Literal(" ");
    in.Clock(h, m, s);
    // The ending is chosen beforehand because a failed Literal can't be undone, which rules out
    // trying one and then the other.
    if (text.ends_with(" UTC")) {
      in.Literal(" UTC");
    } else {
      in.Literal(" GMT");
    }
    if (in.Ok()) return HTTPDateToUnix(static_cast<int>(yy >= 69 ? 1900 + yy : 2000 + yy), month, day, h, m, s);
  }
  {  // asctime: "Sun Nov  6 08:49:37 1994"
    DateScanner in(text);
    in.Name(kShortDays);
    in.Literal(" ");
    const unsigned month = in.Name(kMonths) + 1;
    in.Literal(" ");
    const unsigned day = in.PaddedDay();
    in.Literal(" ");
    in.Clock(h, m, s);
    in.Literal(" ");
    const unsigned year = in.Fixed(4);
    if (in.Ok()) return HTTPDateToUnix(static_cast<int>(year), month, day, h, m, s);
  }
  return std::nullopt;
}

namespace {

// The fraction v / 10^prec as ".123", trailing zeros dropped, nothing when it is 0; v keeps the whole part.
std::string DurationFraction(std::uint64_t& v, int prec) {
  std::string digits(static_cast<std::size_t>(prec), '0');
  // Peels digits off the low end and fills from the right: 1234567 with prec 6 leaves v = 1 and
  // yields ".234567". With prec 0 the loop is skipped and the result is empty.
  for (int i = prec - 1; i >= 0; --i) {
    digits[static_cast<std::size_t>(i)] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  const auto last = digits.find_last_not_of('0');
  if (last == std::string::npos) return {};
  digits.resize(last + 1);
  return fmt::format(".{}", digits);
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  const std::int64_t n = d.count();
  // Unsigned negation also covers the most negative value.
  std::uint64_t u = n < 0 ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
  std::string out;
  if (u == 0) return "0s";
  if (u < 1'000'000'000) {
    int prec;
    std::string unit;
    if (u < 1'000) {
      prec = 0;
      unit = "ns";
    } else if (u < 1'000'000) {
      prec = 3;
      unit = "µs";  // U+00B5, the micro sign
    } else {
      prec = 6;
      unit = "ms";
    }
    // Must run before u is printed, since the call reduces u to its whole part.
    const std::string frac = DurationFraction(u, prec);
    out = fmt::format("{}{}{}", u, frac, unit);
  } else {
    const std::string frac = DurationFraction(u, 9);
    // u is now whole seconds.
    out = fmt::format("{}{}s", u % 60, frac);
    u /= 60;
    if (u > 0) {
      out = fmt::format("{}m{}", u % 60, out);
      u /= 60;
      if (u > 0) out = fmt::format("{}h{}", u, out);
    }
  }
  return n < 0 ? fmt::format("-{}", out) : out;
}

namespace {

// The magnitude of the most negative duration; every running total stays at or below it.
constexpr std::uint64_t kMaxDurationMagnitude = std::uint64_t{1} << 63;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Consumes the leading digits of s; nullopt when their value passes 2^63.
std::optional<std::uint64_t> LeadingInt(std::string_view& s) {
  std::uint64_t x = 0;
  std::size_t i = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    // Testing before the multiplication keeps x * 10 + 9 within 64 bits; the second test then
    // refuses the few values just above 2^63.
    if (x > kMaxDurationMagnitude / 10) return std::nullopt;
    x = x * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (x > kMaxDurationMagnitude) return std::nullopt;
  }
  s.remove_prefix(i);
  return x;
}

// Consumes the digits after a point as f / scale. Digits beyond what fits only cost precision, never fail.
void LeadingFraction(std::string_view& s, std::uint64_t& f, double& scale) {
  f = 0;
  scale = 1;
  bool full = false;
  std::size_t i = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    // Surplus digits are still stepped over, so that s ends up at the unit.
    if (full) continue;
    if (f > (kMaxDurationMagnitude - 1) / 10) {
      full = true;
      continue;
    }
    const std::uint64_t next = f * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (next > kMaxDurationMagnitude) {
      full = true;
      continue;
    }
    f = next;
    scale *= 10;
  }
  s.remove_prefix(i);
}

// Nanoseconds per unit; 0 for an unknown unit.
std::uint64_t DurationUnit(std::string_view unit) {
  if (unit == "ns") return 1;
  // "us", the micro sign U+00B5 and the Greek letter mu U+03BC all mean microseconds.
  if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") return 1'000;
  if (unit == "ms") return 1'000'000;
  if (unit == "s") return 1'000'000'000;
  if (unit == "m") return 60'000'000'000;
  if (unit == "h") return 3'600'000'000'000;
  return 0;
}

}  // namespace

// Adds up number-and-unit pairs as an unsigned magnitude and applies the sign last. "1h30m" adds
// 3.6e12 and 1.8e12 ns.
std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number allowed without a unit; with the sign already removed, "-0" and "+0"
  // pass as well.
  if (s == "0") return std::chrono::nanoseconds{0};
  // Catches a lone sign as well as empty text, both of which would skip the loop and come out as
  // zero.
  if (s.empty()) return std::nullopt;

  std::uint64_t total = 0;
  while (!s.empty()) {
    if (s[0] != '.' && !IsDigit(s[0])) return std::nullopt;

    const std::size_t before = s.size();
    auto whole = LeadingInt(s);
    if (!whole) return std::nullopt;
    const bool hasWhole = s.size() != before;

    std::uint64_t frac = 0;
    double scale = 1;
    bool hasFrac = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      const std::size_t afterPoint = s.size();
      LeadingFraction(s, frac, scale);
      hasFrac = s.size() != afterPoint;
    }
    if (!hasWhole && !hasFrac) return std::nullopt;  // "." or ".s": no digits at all

    std::size_t unitLen = 0;
    while (unitLen < s.size() && s[unitLen] != '.' && !IsDigit(s[unitLen])) ++unitLen;
    // The unit runs to the next digit or point, so the following pair starts right after it.
    // Refusing 0 also protects the division by unit below.
    const std::uint64_t unit = DurationUnit(s.substr(0, unitLen));
    if (unit == 0) return std::nullopt;  // missing or unknown unit
    s.remove_prefix(unitLen);

    std::uint64_t v = *whole;
    if (v > kMaxDurationMagnitude / unit) return std::nullopt;
    v *= unit;
    if (frac > 0) {
      // A double is exact to the nanosecond for fractions of the largest unit (at most 3.6e12 ns).
      v += static_cast<std::uint64_t>(static_cast<double>(frac) * (static_cast<double>(unit) / scale));
      if (v > kMaxDurationMagnitude) return std::nullopt;
    }
    // Written as a subtraction so the test itself can't wrap; total never exceeds the limit, so
    // the difference is never negative.
    if (v > kMaxDurationMagnitude - total) return std::nullopt;
    total += v;
  }
  // Comes before the positive limit because a negative duration may reach 2^63, one more than a
  // positive one. Unsigned wraparound followed by the cast gives the two's-complement value, so a
  // total of 2^63 becomes the lowest int64.
  if (negative) return std::chrono::nanoseconds{static_cast<std::int64_t>(0 - total)};
  if (total > kMaxDurationMagnitude - 1) return std::nullopt;
  return std::chrono::nanoseconds{static_cast<std::int64_t>(total)};
}

}  // namespace corvessa::inline utils
