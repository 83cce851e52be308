/*
 * Exercises the coroutine helpers of the runtime: shared results, the mutex, the timers and
 * debouncer, and the blocking entry into the loop. Test bodies run as coroutines through
 * test::run, which hands their result or exception back to the calling thread. The sharing and
 * mutex tests use short real sleeps to make callers overlap, while the timer tests move a manual
 * clock and so don't depend on real delays.
 */
#include "runtime/app_loop.h"
#include "runtime/async.h"

#include "support/test_env.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace vellari {
namespace {

using namespace std::chrono_literals;
using boost::asio::experimental::awaitable_operators::operator&&;
using boost::asio::experimental::awaitable_operators::operator||;

TEST(SharedPending, ConcurrentCallersShareOneRun) {
  auto result = test::run([]() -> Task<std::vector<int>> {
    SharedPending<int> pending;
    int runs = 0;
    auto producer = [&]() -> Task<int> {
      ++runs;
      co_await sleepFor(20ms);
      co_return 7;
    };
    // Both calls start before either ends: the 20 ms sleep keeps the first run pending when the
    // second caller arrives. The third call comes after the end and gets the stored 7, so the
    // producer runs once.
    auto both = co_await (pending.get(producer) && pending.get(producer));
    int third = co_await pending.get(producer);
    co_return std::vector<int>{std::get<0>(both), std::get<1>(both), third, runs};
  });
  EXPECT_EQ(result, (std::vector<int>{7, 7, 7, 1}));
}

TEST(SharedPending, FailureReachesEveryWaiterAndResetRetries) {
  auto runs = test::run([]() -> Task<int> {
    SharedPending<int> pending;
    int runs = 0;
    auto failing = [&]() -> Task<int> {
      ++runs;
      co_await sleepFor(5ms);
      throw std::runtime_error("boom");
    };
    // The second round gets the stored failure without running the producer. It runs again only
    // after reset, which makes 2 runs in all.
    for (int i = 0; i < 2; ++i) {
      try {
        co_await pending.get(failing);
        ADD_FAILURE() << "expected an error";
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "boom");
      }
    }
    pending.reset();
    try {
      co_await pending.get(failing);
    } catch (const std::runtime_error&) {
    }
    co_return runs;
  });
  EXPECT_EQ(runs, 2);
}

TEST(AsyncMutex, SerialisesCriticalSectionsInArrivalOrder) {
  auto order = test::run([]() -> Task<std::vector<int>> {
    AsyncMutex mu;
    std::vector<int> order;
    auto section = [&](int id, std::chrono::milliseconds hold) -> Task<void> {
      auto guard = co_await mu.lock();
      order.push_back(id);
      co_await sleepFor(hold);
      order.push_back(-id);
    };
    // Section 1 holds the lock for 20 ms while 2 and 3 queue up. A negative id marks the end of a
    // section, so an overlap would show as 1 followed by 2.
    co_await (section(1, 20ms) && section(2, 1ms) && section(3, 1ms));
    co_return order;
  });
  EXPECT_EQ(order, (std::vector<int>{1, -1, 2, -2, 3, -3}));
}

// Timers and debouncers run on the manual test clock: a delay passes only
// when the test moves the clock, whatever the machine's load.
class ManualClockTest : public ::testing::Test {
 protected:
  // The switch is static and outlives the fixture object, so TearDown must put it back for the
  // tests that follow.
  void SetUp() override { TimerClock::useManualForTests(true); }
  void TearDown() override { TimerClock::useManualForTests(false); }
  // Moves the clock on and waits until a timer that falls due at the new time
  // has run: timers due by then have run before it.
  static Task<void> advance(std::chrono::milliseconds d) {
    TimerClock::advanceForTests(d);
    bool marker = false;
    OneShotTimer t;
    t.start(0ms, [&] { marker = true; });
    co_await test::waitUntil([&] { return marker; });
  }
};

TEST_F(ManualClockTest, DebouncerDeliversOnlyTheLastValueOfABurstAfterTheQuiet) {
  auto seen = test::run([]() -> Task<std::vector<int>> {
    std::vector<int> seen;
    Debouncer<int> d(30ms, 0);
    d.listen([&](const int& v) { seen.push_back(v); });
    // Each value restarts the 30 ms quiet. The fifth is set at 80 ms and due at 110 ms; the loop
    // leaves the clock at 100 ms, so 10 ms are missing.
    for (int i = 1; i <= 5; ++i) {
      d.setValue(i);
      co_await advance(20ms);  // each value comes before the quiet is over
    }
    EXPECT_TRUE(seen.empty());
    co_await advance(10ms);
    EXPECT_EQ(seen, std::vector<int>{5});
    d.setValue(6);
    co_await advance(29ms);
    EXPECT_EQ(seen, std::vector<int>{5});
    co_await advance(1ms);
    co_return seen;
  });
  EXPECT_EQ(seen, (std::vector<int>{5, 6}));
}

TEST_F(ManualClockTest, RestartedOneShotFiresOnceAndPeriodicRepeatsUntilCancelled) {
  test::run([]() -> Task<void> {
    int once = 0, ticks = 0;
    OneShotTimer t;
    t.start(10ms, [&] { ++once; });
    // Replaces the pending 10 ms run with one due at 20 ms.
    t.start(20ms, [&] { ++once; });
    PeriodicTimer p;
    p.start(10ms, [&] { ++ticks; });
    co_await advance(10ms);
    EXPECT_EQ(once, 0) << "the restart dropped the first run";
    EXPECT_EQ(ticks, 1);
    co_await advance(10ms);
    EXPECT_EQ(once, 1);
    EXPECT_EQ(ticks, 2);
    co_await advance(10ms);
    EXPECT_EQ(ticks, 3);
    p.cancel();
    co_await advance(30ms);
    EXPECT_EQ(ticks, 3);
    EXPECT_EQ(once, 1);
    t.start(5ms, [&] { ++once; });
    t.cancel();
    co_await advance(10ms);
    EXPECT_EQ(once, 1);
  });
}

TEST(RunSync, RethrowsAndRefusesTheLoopThread) {
  // The co_return after the throw makes the lambda a coroutine, so the exception travels through
  // the Task.
  EXPECT_THROW(test::run([]() -> Task<void> {
                 throw std::runtime_error("x");
                 co_return;
               }),
               std::runtime_error);
  // Blocking the loop thread on work that this same thread has to run could never finish, so the
  // call must throw instead.
  bool refused = test::run([]() -> Task<bool> {
    try {
      runSync([]() -> Task<void> { co_return; });
    } catch (const std::logic_error&) {
      co_return true;
    }
    co_return false;
  });
  EXPECT_TRUE(refused);
}

}  // namespace
}  // namespace vellari
