#include "runtime/app_loop.h"
#include "runtime/async.h"

#include "support/test_env.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace vellari {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

TEST(SharedPending, ConcurrentCallersShareOneRun) {
  auto result = test::run([]() -> Task<std::vector<int>> {
    SharedPending<int> pending;
    int runs = 0;
    auto producer = [&]() -> Task<int> {
      ++runs;
      co_await sleepFor(20ms);
      co_return 7;
    };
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
    co_await (section(1, 20ms) && section(2, 1ms) && section(3, 1ms));
    co_return order;
  });
  EXPECT_EQ(order, (std::vector<int>{1, -1, 2, -2, 3, -3}));
}

TEST(Debouncer, BurstDeliversOnlyTheLastValueAfterQuiet) {
  auto seen = test::run([]() -> Task<std::vector<int>> {
    std::vector<int> seen;
    Debouncer<int> d(30ms, 0);
    d.listen([&](const int& v) { seen.push_back(v); });
    for (int i = 1; i <= 5; ++i) {
      d.setValue(i);
      co_await sleepFor(5ms);
    }
    co_await sleepFor(80ms);
    co_return seen;
  });
  EXPECT_EQ(seen, std::vector<int>{5});
}

TEST(Timers, RestartedOneShotFiresOnceAndPeriodicRepeatsUntilCancelled) {
  auto counts = test::run([]() -> Task<std::pair<int, int>> {
    int once = 0, ticks = 0;
    OneShotTimer t;
    t.start(10ms, [&] { ++once; });
    t.start(20ms, [&] { ++once; });
    PeriodicTimer p;
    p.start(10ms, [&] { ++ticks; });
    co_await sleepFor(55ms);
    p.cancel();
    int atCancel = ticks;
    co_await sleepFor(30ms);
    EXPECT_EQ(ticks, atCancel);
    co_return std::pair{once, ticks};
  });
  EXPECT_EQ(counts.first, 1);
  EXPECT_GE(counts.second, 3);
}

TEST(RunSync, RethrowsAndRefusesTheLoopThread) {
  EXPECT_THROW(test::run([]() -> Task<void> {
                 throw std::runtime_error("x");
                 co_return;
               }),
               std::runtime_error);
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
