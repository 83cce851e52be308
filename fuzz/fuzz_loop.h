// Running a task of the code under test on the app loop from a fuzz target.
#pragma once

#include "runtime/app_loop.h"

#include <memory>
#include <optional>
#include <utility>

namespace vellari::fuzz {

template <class T, class Fn>
Task<void> storeResult(Fn fn, std::shared_ptr<std::optional<T>> out) {
  T value = co_await fn();
  out->emplace(std::move(value));
}

// runSync for a task with a value. clang rejects runSync itself there: it
// checks the value-less branch of the completion handler although that
// branch is discarded.
template <class Fn>
auto runForValue(Fn fn) {
  using T = typename decltype(fn())::value_type;
  auto out = std::make_shared<std::optional<T>>();
  runSync([fn = std::move(fn), out]() mutable { return storeResult<T>(std::move(fn), out); });
  return std::move(**out);
}

}  // namespace vellari::fuzz
