/*
 * Pins which date texts parseDateTimeText accepts and the instant each one means. Texts with a
 * zone are compared with fixed epoch values, those without one with what the C library computes
 * for local time.
 */
#include "utils/date_text.h"

#include <gtest/gtest.h>

#include <ctime>

namespace vellari {
namespace {

std::int64_t localMillis(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // Lets mktime decide whether daylight saving applies on that date.
  tm.tm_isdst = -1;
  return static_cast<std::int64_t>(std::mktime(&tm)) * 1000;
}

TEST(DateText, ReadsIsoForms) {
  struct Case {
    const char* text;
    std::int64_t millis;
  };
  // All but the two with fractions name one instant: 02:00 at +02:00 is 00:00 UTC, and 19:00 at
  // -05 is midnight of the next day. Fractions are cut to milliseconds, so .123456 gives 123.
  const std::vector<Case> utc = {
      {"2024-01-01T00:00:00Z", 1704067200000},
      {"2024-01-01 00:00:00z", 1704067200000},
      {"20240101T000000Z", 1704067200000},
      {"2024-01-01T00:00:00.123456Z", 1704067200123},
      {"2024-01-01T00:00:00,5Z", 1704067200500},
      {"2024-01-01T02:00:00+02:00", 1704067200000},
      {"2024-01-01T02:00+0200", 1704067200000},
      {"2023-12-31T19:00:00 -05", 1704067200000},
      {"2023-12-32T00:00:00Z", 1704067200000},  // day 32 rolls into January
      {"2023-13-01T00:00:00Z", 1704067200000},  // month 13 too
      {"+002024-01-01T00:00:00Z", 1704067200000},
  };
  for (const auto& c : utc) {
    auto t = parseDateTimeText(c.text);
    ASSERT_TRUE(t) << c.text;
    EXPECT_EQ(toEpochMillis(*t), c.millis) << c.text;
  }
  EXPECT_EQ(toEpochMillis(*parseDateTimeText("2024-03-05 10:20:30")), localMillis(2024, 3, 5, 10, 20, 30));
  // The second reading of the same local hour comes from the hour cache.
  EXPECT_EQ(toEpochMillis(*parseDateTimeText("2024-03-05 10:59:59")), localMillis(2024, 3, 5, 10, 59, 59));
  // A July date may have another UTC offset than the March ones.
  EXPECT_EQ(toEpochMillis(*parseDateTimeText("2024-07-05 10:00:01")), localMillis(2024, 7, 5, 10, 0, 1));
  EXPECT_EQ(toEpochMillis(*parseDateTimeText("2024-03-05")), localMillis(2024, 3, 5, 0, 0, 0));
  EXPECT_EQ(toEpochMillis(*parseDateTimeText("2024-03-05T10")), localMillis(2024, 3, 5, 10, 0, 0));
}

TEST(DateText, RefusesOtherForms) {
  // Among these are a bare year, single-digit fields, an unknown zone letter and a trailing space.
  for (const char* text : {"", "2024", "2024-1-1", "2024-01-01X", "2024-01-01T1", "01/02/2024",
                           "2024-01-01T00:00:00Q", "2024-01-01T00:00:00+1", "yesterday",
                           "2024-01-01T00:00:00Z "}) {
    EXPECT_FALSE(parseDateTimeText(text)) << text;
  }
}

}  // namespace
}  // namespace vellari
