// The wall clock that signed requests, token expiry and the time texts read.
// Tests set it (ClockOverride) instead of waiting for real time to pass.
#pragma once

#include <chrono>
#include <cstdint>

namespace vellari {

class Clock {
 public:
  using time_point = std::chrono::system_clock::time_point;

  // The override's time while one is active, the system clock otherwise.
  // Thread-safe.
  static time_point now();
  static std::int64_t nowMillis();  // since the epoch
  static std::int64_t nowSeconds();
};

// While alive, Clock::now() answers the time it holds. One at a time: a
// second override while one is active is a programming error (it throws).
class ClockOverride {
 public:
  explicit ClockOverride(Clock::time_point at);
  ~ClockOverride();
  ClockOverride(const ClockOverride&) = delete;
  ClockOverride& operator=(const ClockOverride&) = delete;

  void set(Clock::time_point at);
  void advance(std::chrono::nanoseconds by);
};

}  // namespace vellari
