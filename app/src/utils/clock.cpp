/*
 * Answers the current time from one process-wide atomic that holds either an overriding time in
 * nanoseconds or a sentinel for the system clock. Clock::now() loads it once, and the millisecond
 * and second forms build on now(), so an override reaches them too. A ClockOverride claims the
 * atomic when built, rewrites it through set() and advance(), and puts the sentinel back when
 * destroyed.
 */
#include "utils/clock.h"

#include <atomic>
#include <limits>
#include <stdexcept>

namespace vellari {

namespace {

constexpr std::int64_t kNotOverridden = std::numeric_limits<std::int64_t>::min();
// Nanoseconds since the epoch of the overriding time, or kNotOverridden.
std::atomic<std::int64_t> overrideNanos{kNotOverridden};

std::int64_t toNanos(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

Clock::time_point Clock::now() {
  std::int64_t nanos = overrideNanos.load(std::memory_order_acquire);
  if (nanos != kNotOverridden) {
    return time_point(
        std::chrono::duration_cast<time_point::duration>(std::chrono::nanoseconds(nanos)));
  }
  return std::chrono::system_clock::now();
}

std::int64_t Clock::nowMillis() {
  // floor rounds down even before the epoch: -1 ns becomes -1 ms, where a plain cast would give 0.
  return std::chrono::floor<std::chrono::milliseconds>(now().time_since_epoch()).count();
}

std::int64_t Clock::nowSeconds() {
  return std::chrono::floor<std::chrono::seconds>(now().time_since_epoch()).count();
}

ClockOverride::ClockOverride(Clock::time_point at) {
  std::int64_t expected = kNotOverridden;
  // Claims the slot only if it still holds the sentinel. When this throws, the destructor does not
  // run, so the override already active stays in place.
  if (!overrideNanos.compare_exchange_strong(expected, toNanos(at), std::memory_order_acq_rel)) {
    throw std::logic_error("the clock is already overridden");
  }
}

ClockOverride::~ClockOverride() { overrideNanos.store(kNotOverridden, std::memory_order_release); }

void ClockOverride::set(Clock::time_point at) {
  overrideNanos.store(toNanos(at), std::memory_order_release);
}

void ClockOverride::advance(std::chrono::nanoseconds by) {
  overrideNanos.fetch_add(by.count(), std::memory_order_acq_rel);
}

}  // namespace vellari
