// The app loop: the one event loop on which all of the app's own code runs.
#pragma once

#include "runtime/spin_wait.h"
#include "runtime/task.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <type_traits>

namespace vellari {

// The process-wide app loop: one io_context served by one thread. Library code
// reaches it through `AppLoop::instance()`; tests and the host use `runSync`
// to run a coroutine on it to completion.
class AppLoop {
 public:
  static AppLoop& instance();

  AppLoop(const AppLoop&) = delete;
  AppLoop& operator=(const AppLoop&) = delete;

  asio::io_context& context() { return ctx_; }
  asio::io_context::executor_type executor() { return ctx_.get_executor(); }

  // Starts the loop thread. It is not an error to call this more than once.
  void start();
  // Stops the loop and joins its thread. Pending work is dropped.
  void stop();
  // True when the caller runs on the loop thread.
  bool onLoopThread() const;

 private:
  AppLoop() = default;
  ~AppLoop();
  // The loop thread's body: runs handlers until the loop is stopped.
  void runLoop();

  asio::io_context ctx_;
  std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  std::thread thread_;
  std::thread::id threadId_;
  std::mutex mu_;
};

// Reports an exception that escaped a detached task (through the logger).
void reportDetachedFailure(std::exception_ptr e);

// Starts `task` on the app loop without waiting for it. An exception that
// escapes it is logged, never lost silently and never fatal.
inline void spawn(Task<void> task) {
  auto& loop = AppLoop::instance();
  loop.start();
  asio::co_spawn(loop.executor(), std::move(task), [](std::exception_ptr e) {
    if (e) reportDetachedFailure(e);
  });
}

// Starts `fn` (a callable returning Task<T>) on the app loop and returns a
// future of its result. Must not be waited on from the loop thread.
template <class Fn>
auto spawnFuture(Fn fn) {
  using TaskT = decltype(fn());
  using T = typename TaskT::value_type;
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  auto& loop = AppLoop::instance();
  loop.start();
  // The task is spawned on the loop itself: spawned from here, its frame
  // would be allocated on this thread and freed on the loop's, which costs
  // the hand-off more than everything else in it.
  asio::post(loop.executor(), [promise, fn = std::move(fn)]() mutable {
    auto body = [fn = std::move(fn)]() mutable -> Task<T> { co_return co_await fn(); };
    auto exec = AppLoop::instance().executor();
    // One completion handler per kind of task, so that neither branch is ever
    // checked against the other's signature.
    if constexpr (std::is_void_v<T>) {
      asio::co_spawn(exec, std::move(body), [promise](std::exception_ptr e) {
        if (e) {
          promise->set_exception(e);
        } else {
          promise->set_value();
        }
      });
    } else {
      asio::co_spawn(exec, std::move(body), [promise](std::exception_ptr e, T value) {
        if (e) {
          promise->set_exception(e);
        } else {
          promise->set_value(std::move(value));
        }
      });
    }
  });
  return future;
}

// Runs `fn` (a callable returning Task<T>) on the app loop and blocks the
// calling thread until it finishes; rethrows its exception. For tests, the
// host and start-up; never call it from the loop thread (it would deadlock,
// so it throws std::logic_error instead).
template <class Fn>
auto runSync(Fn fn) {
  if (AppLoop::instance().onLoopThread()) {
    throw std::logic_error("runSync called on the app loop");
  }
  auto future = spawnFuture(std::move(fn));
  // A short task is usually done before a sleeping caller could be woken.
  spinUntil([&] { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
            kHandOffSpin);
  return future.get();
}

// Posts a plain callable to the app loop.
inline void postToLoop(std::function<void()> fn) {
  auto& loop = AppLoop::instance();
  loop.start();
  asio::post(loop.executor(), std::move(fn));
}

}  // namespace vellari
