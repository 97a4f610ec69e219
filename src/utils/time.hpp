#pragma once
// The one place where date-times are made, written and read back.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvessa::inline utils {

// An instant together with the zone offset it is shown in. The zero value is 0001-01-01 00:00:00 UTC,
// the "no time" of records that were never given one.
struct Time {
  static constexpr std::int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z

  std::int64_t sec = kZeroUnix;  // seconds since 1970-01-01T00:00:00Z
  std::int32_t nsec = 0;         // 0..999999999
  std::int32_t offset = 0;       // seconds east of UTC

  bool IsZero() const { return sec == kZeroUnix && nsec == 0; }
  friend bool operator==(const Time& a, const Time& b) { return a.sec == b.sec && a.nsec == b.nsec; }
  friend auto operator<=>(const Time& a, const Time& b) {
    return a.sec != b.sec ? a.sec <=> b.sec : a.nsec <=> b.nsec;
  }
};

// The current time in the server's local zone.
Time Now();
// The given instant shown in the server's local zone.
Time InLocalZone(std::int64_t unixSec, std::int32_t nsec = 0);

// Stored text: "2025-03-01 14:05:09.1234+08:00" (fraction trimmed, absent when zero; offset never Z).
std::string FormatStored(const Time& t);
// JSON text, RFC 3339 with the trimmed fraction: "2025-03-01T14:05:09.1234+08:00", "...Z" at offset 0.
std::string FormatRFC3339(const Time& t);
// Application-log time: "2024-05-01T10:00:00.000+0800", "...Z" at offset 0.
std::string FormatLogTime(const Time& t);
// "2024-05-01", the date in the time's own zone.
std::string FormatDate(const Time& t);
// "2024/05/01 10:00:00", the plain operator-line form.
std::string FormatPlain(const Time& t);

// Reads what may come back from the database or a client: date and time separated by a blank or T,
// seconds optional, fraction optional, offset "+08:00", "+0800" or Z optional (none means UTC), or only
// a date. The offset read is kept.
std::optional<Time> ParseTime(std::string_view text);

// HTTP date, IMF-fixdate in GMT: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string FormatHTTPDate(std::int64_t unixSec);
// Reads an HTTP date in any of its three historic forms: IMF-fixdate, RFC 850 ("Sunday, 06-Nov-94
// 08:49:37 GMT") and asctime ("Sun Nov  6 08:49:37 1994"); nullopt for anything else. Unix seconds.
std::optional<std::int64_t> ParseHTTPDate(std::string_view text);

// A duration in the largest fitting unit with its decimals, trailing zeros dropped: "1.234567ms", "850µs",
// "1.5s", "2m3.5s", "1h0m0s", "123ns", "0s"; negative durations carry a leading "-".
std::string FormatDuration(std::chrono::nanoseconds d);

// Reads a duration: an optional sign, then one or more decimal numbers (fraction allowed), each followed by
// a unit "h", "m", "s", "ms", "us" (or "µs") or "ns": "24h", "1h30m", "1.5h", "-300ms"; a bare "0" is zero.
// nullopt for anything else, empty text and out-of-range values included.
std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view text);

}  // namespace corvessa::inline utils
