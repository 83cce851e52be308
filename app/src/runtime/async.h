// Coroutine helpers of the app loop: a shared pending result, an async mutex,
// restartable timers and a debouncer. All of them are used from the app loop
// only; none is thread-safe.
#pragma once

#include "runtime/attempt.h"
#include "runtime/task.h"

#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/redirect_error.hpp>

#include <atomic>
#include <chrono>
#include <deque>
#include <list>
#include <optional>
#include <variant>

namespace vellari {

// A signal that any number of coroutines can wait for; `set` wakes all
// current and future waiters until `reset`.
class AsyncEvent {
 public:
  AsyncEvent();
  Task<void> wait();
  void set();
  void reset() { set_ = false; }
  bool isSet() const { return set_; }

 private:
  bool set_ = false;
  std::list<std::shared_ptr<asio::steady_timer>> waiters_;
};

// "Callers of a pending start wait for the same result": the first caller of
// `get` runs the producer; everyone who arrives while it runs, and everyone
// after it, receives the same value or the same exception. `reset` forgets
// the result so that the next `get` runs the producer again.
template <class T>
class SharedPending {
 public:
  template <class Producer>
  Task<T> get(Producer producer) {
    if (!state_) {
      auto state = std::make_shared<State>();
      state_ = state;
      Attempt<T> produced = co_await attempt(producer);
      if (produced.ok()) {
        state->result.emplace(std::move(produced).value());
      } else {
        state->error = produced.error();
      }
      state->done.set();
    }
    auto state = state_;
    co_await state->done.wait();
    if (state->error) std::rethrow_exception(state->error);
    co_return *state->result;
  }
  bool hasResult() const { return state_ && state_->done.isSet() && !state_->error; }
  bool pending() const { return state_ && !state_->done.isSet(); }
  void reset() { state_.reset(); }

 private:
  struct State {
    AsyncEvent done;
    std::optional<T> result;
    std::exception_ptr error;
  };
  std::shared_ptr<State> state_;
};

// A mutual-exclusion lock for coroutines: waiters are served in arrival order.
class AsyncMutex {
 public:
  class Guard {
   public:
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard(const Guard&) = delete;
    ~Guard() { if (m_) m_->unlock(); }
   private:
    AsyncMutex* m_;
  };
  Task<Guard> lock();
  bool locked() const { return locked_; }

 private:
  void unlock();
  bool locked_ = false;
  std::deque<std::shared_ptr<AsyncEvent>> queue_;
};

// The clock of the app's timers and debouncers: the steady clock, or, in
// tests, a clock that moves only when the test moves it, so that a test of a
// delay neither fails on a loaded machine nor passes without the delay.
struct TimerClock {
  using duration = std::chrono::steady_clock::duration;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<TimerClock, duration>;
  static constexpr bool is_steady = true;
  static time_point now() noexcept;

  // Switches to the manual clock (starting at the current time) or back.
  static void useManualForTests(bool manual);
  // Moves the manual clock on; timers that fall due then run on the app loop.
  static void advanceForTests(duration d);
  static bool manual() noexcept { return manual_.load(); }

 private:
  static std::atomic<bool> manual_;
  static std::atomic<rep> manualNow_;
};

// While the clock is manual, a waiting loop looks at it again every
// millisecond instead of sleeping until the due time.
struct TimerClockWaitTraits {
  static TimerClock::duration to_wait_duration(const TimerClock::duration& d) {
    if (!TimerClock::manual()) return d;
    return std::min<TimerClock::duration>(d, std::chrono::milliseconds(1));
  }
  static TimerClock::duration to_wait_duration(const TimerClock::time_point& t) {
    return to_wait_duration(t - TimerClock::now());
  }
};

using AppTimer = asio::basic_waitable_timer<TimerClock, TimerClockWaitTraits>;

// A one-shot timer that can be restarted: `start` cancels a pending run and
// schedules `fn` after `delay`. `cancel` drops the pending run.
class OneShotTimer {
 public:
  using Callback = std::function<void()>;
  OneShotTimer();
  ~OneShotTimer();
  void start(std::chrono::steady_clock::duration delay, Callback fn);
  void cancel();
  bool active() const { return active_; }

 private:
  AppTimer timer_;
  std::shared_ptr<bool> alive_;
  bool active_ = false;
};

// A periodic timer: `fn` runs every `period` until `cancel` or destruction.
class PeriodicTimer {
 public:
  using Callback = std::function<void()>;
  PeriodicTimer();
  ~PeriodicTimer();
  void start(std::chrono::steady_clock::duration period, Callback fn);
  void cancel();
  bool active() const { return active_; }

 private:
  void arm();
  AppTimer timer_;
  std::chrono::steady_clock::duration period_{};
  Callback fn_;
  std::shared_ptr<bool> alive_;
  bool active_ = false;
};

// A debouncer of values: after every `setValue` it waits `delay`; when no
// newer value arrived in the meantime, the listener receives the last value.
template <class T>
class Debouncer {
 public:
  Debouncer(std::chrono::steady_clock::duration delay, T initial)
      : delay_(delay), value_(std::move(initial)) {}
  void listen(std::function<void(const T&)> fn) { listener_ = std::move(fn); }
  void setValue(T v) {
    value_ = std::move(v);
    timer_.start(delay_, [this] {
      if (listener_) listener_(value_);
    });
  }
  const T& value() const { return value_; }
  void cancel() { timer_.cancel(); }

 private:
  std::chrono::steady_clock::duration delay_;
  T value_;
  std::function<void(const T&)> listener_;
  OneShotTimer timer_;
};

// Waits `d` on the current coroutine's executor.
Task<void> sleepFor(std::chrono::steady_clock::duration d);

}  // namespace vellari
