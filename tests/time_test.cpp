/*
 * Checks how times are read from text and written in the stored, RFC 3339, log, date and plain
 * forms. A time keeps its instant, its fraction and the offset it was read with, and the formats
 * print local time at that offset. Most checks go through ParseTime first, so a parsing error also
 * shows up in the formatting tests.
 */
#include <gtest/gtest.h>

#include "utils/time.hpp"

using namespace corvessa;

TEST(Time, FormatsStoredAndJsonForms) {
  // 2025-03-01 14:05:09.1234 at +08:00
  const Time t = *ParseTime("2025-03-01 14:05:09.1234+08:00");
  EXPECT_EQ(FormatStored(t), "2025-03-01 14:05:09.1234+08:00");
  EXPECT_EQ(FormatRFC3339(t), "2025-03-01T14:05:09.1234+08:00");
  // The log form has exactly three fraction digits, cut and not padded further, and an offset
  // without a colon.
  EXPECT_EQ(FormatLogTime(t), "2025-03-01T14:05:09.123+0800");
  EXPECT_EQ(FormatDate(t), "2025-03-01");
  EXPECT_EQ(FormatPlain(t), "2025/03/01 14:05:09");

  const Time whole = *ParseTime("2025-03-01T14:05:09+08:00");
  EXPECT_EQ(FormatStored(whole), "2025-03-01 14:05:09+08:00");
  EXPECT_EQ(FormatRFC3339(whole), "2025-03-01T14:05:09+08:00");

  // The database clock's text has no offset: read as UTC, sent with Z, stored with +00:00.
  const Time utc = *ParseTime("2025-03-01 06:05:09");
  // 06:05:09 UTC and 14:05:09 at +08:00 are the same instant, so sec does not depend on the
  // offset.
  EXPECT_EQ(utc.sec, whole.sec);
  EXPECT_EQ(FormatRFC3339(utc), "2025-03-01T06:05:09Z");
  EXPECT_EQ(FormatStored(utc), "2025-03-01 06:05:09+00:00");
  EXPECT_EQ(FormatLogTime(utc), "2025-03-01T06:05:09.000Z");

  const Time west = *ParseTime("2024-12-31T23:59:59.5-05:30");
  EXPECT_EQ(FormatStored(west), "2024-12-31 23:59:59.5-05:30");
}

TEST(Time, ReadsTheAcceptedShapes) {
  struct Case {
    const char* text;
    const char* stored;  // nullptr = rejected
  };
  // Missing time parts become zero and a missing offset means UTC, but an hour without minutes is
  // refused. A tenth fraction digit is dropped, and trailing text rejects the whole input.
  const Case cases[] = {
      {"2025-03-01", "2025-03-01 00:00:00+00:00"},
      {"2025-03-01 14:05", "2025-03-01 14:05:00+00:00"},
      {"2025-03-01T14:05Z", "2025-03-01 14:05:00+00:00"},
      {"2025-03-01 14:05:09Z", "2025-03-01 14:05:09+00:00"},
      {"2025-03-01 14:05:09.000000001+0800", "2025-03-01 14:05:09.000000001+08:00"},
      {"2025-03-01 14:05:09.1234567891+08:00", "2025-03-01 14:05:09.123456789+08:00"},
      {"0001-01-01 00:00:00+00:00", "0001-01-01 00:00:00+00:00"},
      {"", nullptr},
      {"2025-13-01", nullptr},
      {"2025-03-01 14", nullptr},
      {"2025-03-01 14:05:09 garbage", nullptr},
      {"not a time", nullptr},
  };
  for (const auto& c : cases) {
    const auto t = ParseTime(c.text);
    if (c.stored == nullptr) {
      EXPECT_FALSE(t.has_value()) << c.text;
    } else {
      ASSERT_TRUE(t.has_value()) << c.text;
      EXPECT_EQ(FormatStored(*t), c.stored) << c.text;
    }
  }
}

TEST(Time, ZeroValueIsYearOne) {
  // A default-constructed time counts as unset and equals the parsed first day of year 1.
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(FormatRFC3339(zero), "0001-01-01T00:00:00Z");
  EXPECT_TRUE(ParseTime("0001-01-01 00:00:00+00:00")->IsZero());
  EXPECT_FALSE(Now().IsZero());
}
