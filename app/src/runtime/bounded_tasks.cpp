/*
 * Runs indexed jobs through a few worker coroutines that share one pool: each takes the next index
 * until none is left or a job has failed, and the last to leave wakes the caller.
 */
#include "runtime/bounded_tasks.h"

#include "runtime/async.h"
#include "runtime/attempt.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <exception>
#include <memory>

namespace vellari {

namespace {

struct JobPool {
  std::size_t count = 0;
  std::size_t next = 0;
  std::size_t workers = 0;
  std::function<Task<void>(std::size_t)> job;
  std::exception_ptr failure;
  AsyncEvent done;
};

Task<void> takeJobs(std::shared_ptr<JobPool> pool) {
  while (!pool->failure && pool->next < pool->count) {
    // No co_await separates the check from the increment, so workers on a single-threaded executor
    // never take the same index.
    const std::size_t index = pool->next++;
    auto job = [&pool, index] { return pool->job(index); };
    Attempt<void> done = co_await attempt(job);
    if (!done.ok() && !pool->failure) pool->failure = done.error();
  }
  if (--pool->workers == 0) pool->done.set();
}

}  // namespace

Task<void> forEachBounded(std::size_t count, std::size_t limit, std::function<Task<void>(std::size_t)> job) {
  // With no workers, nobody would set done and the wait below would not end.
  if (count == 0) co_return;
  auto pool = std::make_shared<JobPool>();
  pool->count = count;
  pool->job = std::move(job);
  // Count 5 with limit 2 gives 2 workers, limit 0 gives 1, and count 3 with limit 8 gives 3.
  pool->workers = std::min(std::max<std::size_t>(limit, 1), count);
  auto executor = co_await asio::this_coro::executor;
  for (std::size_t i = 0, n = pool->workers; i < n; ++i) asio::co_spawn(executor, takeJobs(pool), asio::detached);
  co_await pool->done.wait();
  if (pool->failure) std::rethrow_exception(pool->failure);
}

}  // namespace vellari
