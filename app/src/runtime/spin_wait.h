// A short busy wait before a thread goes to sleep. Waking a sleeping thread
// costs far more than the hand-offs between the app loop and the database
// worker (on a virtual machine, tens of microseconds for the host to run the
// idle processor again), so each side looks for its next piece of work for a
// moment before it blocks.
#pragma once

#include <chrono>
#include <thread>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace vellari {

// How long the app loop and the database worker look for more work before
// they sleep: longer than a typical read of one page, so that its answer is
// taken up without a wake-up.
inline constexpr std::chrono::microseconds kHandOffSpin{200};

// Tells the processor that this is a wait loop (lets the other hardware
// thread of the core run, and saves power).
inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Calls `ready` until it returns true or `window` has passed. Returns whether
// it returned true.
template <class Ready>
bool spinUntil(Ready&& ready, std::chrono::nanoseconds window) {
  const auto until = std::chrono::steady_clock::now() + window;
  for (;;) {
    for (int i = 0; i < 32; ++i) {
      if (ready()) return true;
      cpuRelax();
    }
    if (std::chrono::steady_clock::now() >= until) return ready();
    // Lets a thread that waits for this processor run first: on a machine
    // with fewer processors than busy threads, the work being waited for may
    // be exactly that thread's.
    std::this_thread::yield();
  }
}

}  // namespace vellari
