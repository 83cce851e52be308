// The failure of a piece of code under test, as the AppException it raised.
#pragma once

#include "support/test_env.h"
#include "utils/exception.h"

#include <gtest/gtest.h>

#include <exception>
#include <string>
#include <type_traits>
#include <utility>

namespace vellari::test {

// The AppException that `fn` raises: a callable returning Task<T> runs on
// the app loop, a plain callable (which may use `run` itself) on the test
// thread. Fails the test when it raises nothing or something else.
template <class Fn>
AppException appErrorOf(Fn fn) {
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<Fn>>) {
      fn();
    } else {
      run(std::move(fn));
    }
  } catch (const AppException& e) {
    return e;
  } catch (const std::exception& e) {
    ADD_FAILURE() << "not an AppException: " << e.what();
    return AppException("not_an_app_exception");
  }
  ADD_FAILURE() << "no exception";
  return AppException("no_exception");
}

// The text of the failure that `fn` raises on the app loop, whatever its
// type. Fails the test when it raises nothing.
template <class Fn>
std::string failureOf(Fn fn) {
  try {
    run(std::move(fn));
  } catch (const std::exception& e) {
    return e.what();
  }
  ADD_FAILURE() << "no failure";
  return {};
}

}  // namespace vellari::test
