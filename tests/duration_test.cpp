#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>

#include "utils/time.hpp"

using namespace corvessa;
using namespace std::chrono_literals;

namespace {

struct DurationCase {
  const char* text;
  std::optional<std::chrono::nanoseconds> want;  // nullopt = rejected
};

constexpr auto kMax = std::chrono::nanoseconds{std::numeric_limits<std::int64_t>::max()};
constexpr auto kMin = std::chrono::nanoseconds{std::numeric_limits<std::int64_t>::min()};

}  // namespace

TEST(DurationParse, ReadsSignedSequencesOfNumbersWithUnits) {
  const DurationCase cases[] = {
      {"24h", 24h},
      {"1h30m", 90min},
      {"1.5h", 90min},
      {"300ms", 300ms},
      {"-1h", -1h},
      {"+5s", 5s},
      {"0", 0ns},
      {"-0", 0ns},
      {"0h", 0ns},
      {"2h45m30.5s", 2h + 45min + 30500ms},
      {".5s", 500ms},
      {"1.s", 1s},
      {"1.000000001s", 1'000'000'001ns},
      {"1.5us", 1500ns},
      {"2\u00b5s", 2us},  // micro sign
      {"2\u03bcs", 2us},  // Greek mu
      {"7ns", 7ns},
      {"90m", 90min},
      {"1h1h", 2h},  // a unit may repeat
      {"9223372036854775807ns", kMax},
      {"-9223372036854775808ns", kMin},
      {"2562047h", 2562047h},
  };
  for (const auto& c : cases) {
    const auto got = ParseDuration(c.text);
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(got->count(), c.want->count()) << c.text;
  }
}

TEST(DurationParse, RefusesEverythingElse) {
  for (const char* text : {"", "abc", "1x", "h", "1", "0.5", "00", "-", "+", ".", ".s", "-.h", "1h 30m", " 1h",
                           "1h-30m", "1H", "1d", "1hh", "5 s",
                           "9223372036854775808ns",  // one past the largest duration
                           "2562048h", "99999999999999999999s", "9223372036854775807ns1ns"}) {
    EXPECT_FALSE(ParseDuration(text).has_value()) << '"' << text << '"';
  }
}
