/*
 * Tests forEachBounded, which runs numbered jobs with a limit on how many are under way at once.
 * tracedJob builds jobs that record their start, end and overlap in a shared Trace and yield to
 * the loop in between, so that the limit and the handling of a failure can be read from it
 * afterwards.
 */
#include "runtime/bounded_tasks.h"

#include "support/test_env.h"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <stdexcept>
#include <vector>

namespace vellari {
namespace {

// Lets every other coroutine that is ready run once.
Task<void> yieldToOthers() {
  auto executor = co_await asio::this_coro::executor;
  co_await asio::post(executor, asio::use_awaitable);
}

struct Trace {
  int running = 0;
  int mostRunning = 0;
  std::vector<std::size_t> started;
  std::vector<std::size_t> finished;
};

// The jobs hold the trace by reference, so it must outlive them. Jobs 0 to 3 yield 1, 4, 3 and 2
// times. The default for `failing` matches no index used here.
std::function<Task<void>(std::size_t)> tracedJob(Trace& trace, std::size_t failing = SIZE_MAX) {
  return [&trace, failing](std::size_t i) -> Task<void> {
    trace.started.push_back(i);
    trace.mostRunning = std::max(trace.mostRunning, ++trace.running);
    // Jobs of different lengths, so that they finish out of order.
    for (std::size_t k = 0; k < 1 + (i * 7) % 4; ++k) co_await yieldToOthers();
    // Counted down before the throw, so a failed job doesn't look as if it were still running.
    --trace.running;
    if (i == failing) throw std::runtime_error("job " + std::to_string(i) + " failed");
    trace.finished.push_back(i);
  };
}

TEST(ForEachBounded, RunsEveryJobOnceWithAtMostTheLimitUnderWay) {
  struct Case {
    std::size_t count, limit;
    int mostRunning;
  };
  // A limit of 0 still runs one job at a time, and zero jobs end at once.
  for (const Case& c : {Case{10, 3, 3}, Case{2, 8, 2}, Case{5, 1, 1}, Case{4, 0, 1}, Case{0, 4, 0}}) {
    Trace trace;
    test::run([&]() -> Task<void> { co_await forEachBounded(c.count, c.limit, tracedJob(trace)); });
    std::vector<std::size_t> all;
    for (std::size_t i = 0; i < c.count; ++i) all.push_back(i);
    // Starts are compared unsorted, as jobs must begin in index order; ends may come in another
    // order.
    EXPECT_EQ(trace.started, all) << c.count << " jobs, limit " << c.limit;
    std::vector<std::size_t> finished = trace.finished;
    std::sort(finished.begin(), finished.end());
    EXPECT_EQ(finished, all) << c.count << " jobs, limit " << c.limit;
    EXPECT_EQ(trace.mostRunning, c.mostRunning) << c.count << " jobs, limit " << c.limit;
    EXPECT_EQ(trace.running, 0);
  }
}

TEST(ForEachBounded, AFailureStopsNewJobsAndIsRaisedAfterTheRunningOnesFinished) {
  Trace trace;
  std::string error;
  test::run([&]() -> Task<void> {
    try {
      co_await forEachBounded(20, 3, tracedJob(trace, 4));
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
    // Raised only once nothing runs any more.
    EXPECT_EQ(trace.running, 0);
  });
  EXPECT_EQ(error, "job 4 failed");
  ASSERT_FALSE(trace.started.empty());
  // Nothing started after the failure: at most the jobs that were already
  // under way beside it.
  EXPECT_LE(trace.started.back(), 4u + 2u);
  // Job 4 is the one that started without finishing.
  EXPECT_EQ(trace.started.size(), trace.finished.size() + 1);
}

}  // namespace
}  // namespace vellari
