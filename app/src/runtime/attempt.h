// Awaiting a task without letting its exception leave the co_await: `co_await`
// cannot stand inside a catch block, so a coroutine that must await something
// (a log, a clean-up, a retry) after a failure takes the task's outcome as a
// value and handles the failure after it:
//
//   auto upload = channel.write(path, bytes);      // a named local
//   Attempt<bool> written = co_await attempt(upload);
//   if (!written.ok()) {
//     co_await forget(path);
//     written.rethrow();                            // the original exception
//   }
//
// `attempt` takes the task (or a coroutine callable) as a named local only:
// gcc 12 destroys a temporary built inside a co_await's operand twice, so
// `attempt(f())` does not compile.
#pragma once

#include "runtime/task.h"

#include <exception>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>

namespace vellari {

// What a task ended with: its value, or the exception it threw (kept as it
// was thrown, so that a classifier that rethrows it sees its own type).
template <class T>
class [[nodiscard]] Attempt {
 public:
  static Attempt succeeded(T value) { return Attempt(std::in_place_index<0>, std::move(value)); }
  static Attempt failed(std::exception_ptr error) { return Attempt(std::in_place_index<1>, error); }

  bool ok() const noexcept { return outcome_.index() == 0; }

  // The value; for a failed task its exception is thrown again.
  T& value() & {
    if (!ok()) rethrow();
    return std::get<0>(outcome_);
  }
  const T& value() const& {
    if (!ok()) rethrow();
    return std::get<0>(outcome_);
  }
  T&& value() && {
    if (!ok()) rethrow();
    return std::get<0>(std::move(outcome_));
  }

  // The exception of a failed task; null when it succeeded.
  std::exception_ptr error() const noexcept { return ok() ? nullptr : std::get<1>(outcome_); }

  // Throws the failed task's exception again (std::logic_error when the task
  // succeeded).
  [[noreturn]] void rethrow() const {
    if (ok()) throw std::logic_error("rethrow of an attempt that succeeded");
    std::rethrow_exception(std::get<1>(outcome_));
  }

 private:
  explicit Attempt(std::in_place_index_t<0>, T value) : outcome_(std::in_place_index<0>, std::move(value)) {}
  explicit Attempt(std::in_place_index_t<1>, std::exception_ptr error) : outcome_(std::in_place_index<1>, error) {}

  std::variant<T, std::exception_ptr> outcome_;
};

template <>
class [[nodiscard]] Attempt<void> {
 public:
  static Attempt succeeded() { return Attempt(nullptr); }
  static Attempt failed(std::exception_ptr error) { return Attempt(error); }

  bool ok() const noexcept { return !error_; }
  // Nothing for a task that succeeded; for a failed task its exception is
  // thrown again.
  void value() const {
    if (error_) std::rethrow_exception(error_);
  }
  std::exception_ptr error() const noexcept { return error_; }
  // Throws the failed task's exception again (std::logic_error when the task
  // succeeded).
  [[noreturn]] void rethrow() const {
    if (!error_) throw std::logic_error("rethrow of an attempt that succeeded");
    std::rethrow_exception(error_);
  }

 private:
  explicit Attempt(std::exception_ptr error) : error_(error) {}

  std::exception_ptr error_;
};

// Awaits `task` (which it consumes) and gives what it ended with instead of
// letting its exception through.
template <class T>
Task<Attempt<T>> attempt(Task<T>& task) {
  std::exception_ptr error;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
    } else {
      T value = co_await std::move(task);
      co_return Attempt<T>::succeeded(std::move(value));
    }
  } catch (...) {
    error = std::current_exception();
  }
  if constexpr (std::is_void_v<T>) {
    if (!error) co_return Attempt<void>::succeeded();
  }
  co_return Attempt<T>::failed(error);
}

namespace detail {
template <class R>
struct TaskValue;
template <class T>
struct TaskValue<Task<T>> {
  using type = T;
};
}  // namespace detail

// The same for a named callable that makes the task, so that a block of
// several steps can be attempted as one: `auto steps = [&]() -> Task<T> {...};
// auto outcome = co_await attempt(steps);`. An exception thrown by the call
// itself is caught the same way.
template <class F>
  requires std::is_invocable_v<F&>
Task<Attempt<typename detail::TaskValue<std::invoke_result_t<F&>>::type>> attempt(F& makeTask) {
  using T = typename detail::TaskValue<std::invoke_result_t<F&>>::type;
  std::exception_ptr error;
  try {
    Task<T> task = makeTask();
    Attempt<T> outcome = co_await attempt(task);
    co_return outcome;
  } catch (...) {
    error = std::current_exception();
  }
  // Only the call itself can have thrown: the attempt above catches the rest.
  co_return Attempt<T>::failed(error);
}

}  // namespace vellari
