/*
 * Lets coroutines and callbacks on the app loop wait for signals, locks and time. An event parks
 * each waiter on a timer set to the far end of time, and set() wakes them by cancelling those
 * timers; the mutex queues one such event per blocked caller. The restartable timers run on
 * TimerClock, which tests can move by hand. Each start gets its own alive token, so a completion
 * left from an earlier start returns before touching the timer object.
 */
#include "runtime/app_loop.h"
#include "runtime/async.h"

namespace vellari {

std::atomic<bool> TimerClock::manual_{false};
std::atomic<TimerClock::rep> TimerClock::manualNow_{0};

TimerClock::time_point TimerClock::now() noexcept {
  if (manual_.load()) return time_point(duration(manualNow_.load()));
  return time_point(std::chrono::steady_clock::now().time_since_epoch());
}

void TimerClock::useManualForTests(bool manual) {
  // The manual time is seeded before the switch, so a reader that sees manual mode doesn't get the
  // initial zero.
  if (manual) manualNow_.store(std::chrono::steady_clock::now().time_since_epoch().count());
  manual_.store(manual);
}

void TimerClock::advanceForTests(duration d) { manualNow_.fetch_add(d.count()); }

AsyncEvent::AsyncEvent() = default;

Task<void> AsyncEvent::wait() {
  if (set_) co_return;
  auto exec = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(exec, asio::steady_timer::time_point::max());
  waiters_.push_back(timer);
  boost::system::error_code ec;
  // Being cancelled is the normal wake-up; without redirect_error it would surface as an
  // exception.
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  // Woken by set() (operation_aborted) or spuriously: loop until set.
  while (!set_) {
    timer->expires_at(asio::steady_timer::time_point::max());
    waiters_.push_back(timer);
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

void AsyncEvent::set() {
  set_ = true;
  auto waiters = std::move(waiters_);
  waiters_.clear();
  // cancel() only queues the completions; a waiter that finds the event reset when it resumes
  // parks again.
  for (auto& t : waiters) t->cancel();
}

Task<AsyncMutex::Guard> AsyncMutex::lock() {
  if (!locked_) {
    locked_ = true;
    co_return Guard(this);
  }
  auto ev = std::make_shared<AsyncEvent>();
  queue_.push_back(ev);
  co_await ev->wait();
  // Ownership was handed over by unlock(): locked_ stays true.
  co_return Guard(this);
}

void AsyncMutex::unlock() {
  if (queue_.empty()) {
    locked_ = false;
    return;
  }
  // If A unlocks while B is queued and C calls lock() before B resumes, C still finds locked_ true
  // and queues.
  auto next = queue_.front();
  queue_.pop_front();
  next->set();
}

OneShotTimer::OneShotTimer()
    : timer_(AppLoop::instance().context()), alive_(std::make_shared<bool>(true)) {}

OneShotTimer::~OneShotTimer() {
  *alive_ = false;
  timer_.cancel();
}

void OneShotTimer::start(std::chrono::steady_clock::duration delay, Callback fn) {
  // A fresh token, so that a wait that already completed but is still queued
  // cannot run the callback of an earlier start.
  *alive_ = false;
  alive_ = std::make_shared<bool>(true);
  timer_.cancel();
  timer_.expires_after(delay);
  active_ = true;
  auto alive = alive_;
  timer_.async_wait([this, alive, fn = std::move(fn)](const boost::system::error_code& ec) {
    if (!*alive || ec) return;
    // Cleared before the callback, so that a start() inside fn leaves active() true.
    active_ = false;
    fn();
  });
}

void OneShotTimer::cancel() {
  active_ = false;
  *alive_ = false;
  alive_ = std::make_shared<bool>(true);
  timer_.cancel();
}

PeriodicTimer::PeriodicTimer()
    : timer_(AppLoop::instance().context()), alive_(std::make_shared<bool>(true)) {}

PeriodicTimer::~PeriodicTimer() {
  *alive_ = false;
  timer_.cancel();
}

void PeriodicTimer::start(std::chrono::steady_clock::duration period, Callback fn) {
  timer_.cancel();
  period_ = period;
  fn_ = std::move(fn);
  active_ = true;
  // A fresh token so that completions of the cancelled wait are ignored.
  *alive_ = false;
  alive_ = std::make_shared<bool>(true);
  arm();
}

void PeriodicTimer::arm() {
  timer_.expires_after(period_);
  auto alive = alive_;
  timer_.async_wait([this, alive](const boost::system::error_code& ec) {
    if (!*alive || ec) return;
    // Rearming first lets fn cancel the next run. The period counts from this moment, so a late
    // run shifts the following ones.
    arm();
    // A copy, because fn may call start(), which replaces fn_ while it is running.
    auto fn = fn_;
    fn();
  });
}

void PeriodicTimer::cancel() {
  active_ = false;
  *alive_ = false;
  alive_ = std::make_shared<bool>(true);
  timer_.cancel();
}

Task<void> sleepFor(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

}  // namespace vellari
