/*
 * Checks that a ClockOverride governs both Clock and the time texts, can be moved, excludes a
 * second override and ends with its scope.
 */
#include "utils/clock.h"

#include "utils/time.h"

#include <gtest/gtest.h>

namespace vellari {
namespace {

using namespace std::chrono;

TEST(Clock, OverrideIsReadByTheClockAndTheTimeTexts) {
  // One millisecond before midnight on a leap day, so advance(1ms) must carry through to 1 March.
  const auto at = sys_days{2024y / 2 / 29} + 23h + 59min + 59s + 999ms;
  {
    ClockOverride clock(at);
    EXPECT_EQ(Clock::now(), at);
    EXPECT_EQ(Clock::nowSeconds(), duration_cast<seconds>(at.time_since_epoch()).count());
    EXPECT_EQ(getUTCTimeStr(), "2024-02-29 23:59:59");
    EXPECT_EQ(getTimeNow(), std::to_string(duration_cast<milliseconds>(at.time_since_epoch()).count()));
    clock.advance(1ms);
    EXPECT_EQ(getUTCTimeStr(), "2024-03-01 00:00:00");
    clock.set(system_clock::time_point{});
    EXPECT_EQ(Clock::nowMillis(), 0);
    clock.advance(-1ms);
    EXPECT_EQ(Clock::nowMillis(), -1);
    EXPECT_EQ(Clock::nowSeconds(), -1);  // floor, not truncation
    EXPECT_THROW(ClockOverride second(at), std::logic_error);
    EXPECT_EQ(Clock::nowMillis(), -1);  // the refused override changed nothing
  }
  // Back on the system clock.
  auto before = system_clock::now();
  // The two system readings bracket the clock's, which proves the override is gone.
  auto now = Clock::now();
  EXPECT_GE(now, before);
  EXPECT_LE(now, system_clock::now());
}

}  // namespace
}  // namespace vellari
