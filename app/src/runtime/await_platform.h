// Awaiting the completion callbacks of the platform interfaces.
#pragma once

#include "runtime/async.h"
#include "vellari/platform/platform.h"

#include <boost/asio/post.hpp>

namespace vellari {

namespace detail {
template <class T>
struct PlatformWait {
  AsyncEvent done;
  std::exception_ptr error;
  std::optional<T> value;
};
struct Unit {};
}  // namespace detail

// Calls `start(completion)` and waits for the completion, which may come from
// any thread; resumes on the caller's executor. Rethrows the reported error.
template <class T, class Start>
Task<T> awaitPlatform(Start start) {
  auto exec = co_await asio::this_coro::executor;
  auto state = std::make_shared<detail::PlatformWait<T>>();
  start(platform::Completion<T>([exec, state](std::exception_ptr e, T v) {
    asio::post(exec, [state, e, v = std::move(v)]() mutable {
      state->error = e;
      state->value.emplace(std::move(v));
      state->done.set();
    });
  }));
  co_await state->done.wait();
  if (state->error) std::rethrow_exception(state->error);
  co_return std::move(*state->value);
}

// The same for operations that complete without a value.
template <class Start>
Task<void> awaitPlatformVoid(Start start) {
  auto exec = co_await asio::this_coro::executor;
  auto state = std::make_shared<detail::PlatformWait<detail::Unit>>();
  start(platform::VoidCompletion([exec, state](std::exception_ptr e) {
    asio::post(exec, [state, e] {
      state->error = e;
      state->done.set();
    });
  }));
  co_await state->done.wait();
  if (state->error) std::rethrow_exception(state->error);
}

// The service, or an AppException("platform_unavailable") naming it.
template <class T>
T& requireService(const std::shared_ptr<T>& service, const char* name);

}  // namespace vellari
