#include "utils/time.h"

#include <gtest/gtest.h>

#include <regex>

namespace vellari {
namespace {

using namespace std::chrono;

system_clock::time_point at(int y, unsigned mo, unsigned d, int h, int mi, int s, int ms = 0) {
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s} + milliseconds{ms};
}

TEST(TimeTextTest, UtcTextHasSecondsAndNoZone) {
  EXPECT_EQ(formatUTCTime(at(2026, 3, 5, 7, 8, 9, 999)), "2026-03-05 07:08:09");
  EXPECT_EQ(formatUTCTime(at(2026, 12, 31, 23, 59, 59)), "2026-12-31 23:59:59");
  EXPECT_EQ(formatUTCTime(at(1970, 1, 1, 0, 0, 0)), "1970-01-01 00:00:00");
  // Before the epoch the second still rounds down.
  EXPECT_EQ(formatUTCTime(at(1970, 1, 1, 0, 0, 0) - milliseconds{1}), "1969-12-31 23:59:59");
  EXPECT_TRUE(std::regex_match(getUTCTimeStr(), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));
}

TEST(TimeTextTest, EpochMillisRoundDown) {
  EXPECT_EQ(formatEpochMillis(system_clock::time_point{} + microseconds{1500000}), "1500");
  EXPECT_EQ(formatEpochMillis(system_clock::time_point{} + microseconds{1999}), "1");
  EXPECT_EQ(formatEpochMillis(system_clock::time_point{} - microseconds{1}), "-1");
  EXPECT_EQ(formatEpochMillis(at(2026, 3, 5, 7, 8, 9, 999)), "1772694489999");
  auto before = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  auto now = std::stoll(getTimeNow());
  EXPECT_GE(now, before);
  EXPECT_LT(now, before + 60000);
}

TEST(CompareTimeTest, OrdersDateTimesChronologically) {
  struct Case {
    const char* a;
    const char* b;
    int sign;
  } cases[] = {
      {"2026-03-05 07:08:09", "2026-03-05 07:08:09", 0},
      {"2026-03-05 07:08:09", "2026-03-05 07:08:10", -1},
      {"2026-03-05 07:08:10", "2026-03-05 07:08:09", 1},
      {"+12026-01-01 00:00:00", "2026-01-01 00:00:00", 1},  // not text order
      {"2026-03-05 09:00:00", "2026-03-05 10:00:00", -1},
      {"2026-03-05 23:59:59", "2026-03-06 00:00:00", -1},
      // Other date-time forms.
      {"2026-03-05T07:08:09", "2026-03-05 07:08:09", 0},
      {"2026-03-05", "2026-03-05 00:00:00", 0},
      {"20260305T070809", "2026-03-05 07:08:09", 0},
      {"2026-03-05 07:08:09.5", "2026-03-05 07:08:09", 1},
      {"2026-03-05 07:08:09,000001", "2026-03-05 07:08:09.0000019", 0},  // microseconds count
      {"2026-03-05T07:08:09Z", "2026-03-05T15:08:09+08:00", 0},
      {"2026-03-05T07:08:09-0130", "2026-03-05 08:38:09", 0},  // no zone reads as UTC
      {"2026-13-01", "2027-01-01", 0},                         // fields carry over
      {"2024-02-30", "2024-03-01", 0},
  };
  for (const auto& c : cases) {
    int r = compareTime(c.a, c.b);
    EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " vs " << c.b;
  }
}

TEST(CompareTimeTest, RefusesTextsThatAreNotDateTimes) {
  for (const char* bad : {"", "abc", "2026-3-05 07:08:09", "2026-03-05 7:08:09", "2026/03/05",
                          "2026-03-05 07:08:09 UTC", " 2026-03-05"}) {
    EXPECT_THROW(compareTime(bad, "2026-03-05"), std::invalid_argument) << bad;
    EXPECT_THROW(compareTime("2026-03-05", bad), std::invalid_argument) << bad;
  }
}

}  // namespace
}  // namespace vellari
