/*
 * Checks that attempt turns the end of a task into an Attempt object, holding either the value or
 * the original exception, which can be inspected later. This matters because C++ forbids co_await
 * inside a catch handler: a caller stores the outcome, awaits something else, and then reads or
 * rethrows it. The tasks suspend at least once before they end, except for the callable that fails
 * before making one, and kindOf turns a stored exception into a string that tests can compare.
 */
#include "runtime/attempt.h"

#include "utils/exception.h"

#include "support/test_env.h"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace vellari {
namespace {

// Suspends once, so that the outcome crosses a real resumption.
Task<void> suspendOnce() {
  // Posting to the coroutine's own executor queues the rest of it as a new handler, so it doesn't
  // continue inline.
  auto executor = co_await asio::this_coro::executor;
  co_await asio::post(executor, asio::use_awaitable);
}

// A caller's classifier: it rethrows the failure and tells its kind by type.
std::string kindOf(std::exception_ptr error) {
  // The order of handlers matters: std::system_error derives from std::exception and would be
  // reported as "other" if the general handler came first. The last one catches thrown values that
  // are no exceptions, such as an int.
  try {
    std::rethrow_exception(error);
  } catch (const AppException& e) {
    return "app:" + e.code();
  } catch (const std::system_error& e) {
    return "system:" + std::to_string(e.code().value());
  } catch (const std::exception& e) {
    return std::string("other:") + e.what();
  } catch (...) {
    return "unknown";
  }
}

Task<int> finishWith(int value, std::exception_ptr error) {
  // The failure is raised after the suspension, so it leaves a resumed coroutine and not the
  // initial call. A null error means success, and the value is ignored otherwise.
  co_await suspendOnce();
  if (error) std::rethrow_exception(error);
  co_return value;
}

TEST(Attempt, GivesTheValueOrTheFailureWithItsOwnType) {
  struct Case {
    const char* name;
    std::exception_ptr thrown;
    std::string kind;  // empty: the task succeeds
  };
  const std::vector<Case> cases = {
      {"value", nullptr, ""},
      {"app exception", std::make_exception_ptr(AppException("sync_remote_service_err", "down")),
       "app:sync_remote_service_err"},
      {"system error", std::make_exception_ptr(std::system_error(std::make_error_code(std::errc::timed_out))),
       "system:" + std::to_string(static_cast<int>(std::errc::timed_out))},
      {"other", std::make_exception_ptr(std::runtime_error("boom")), "other:boom"},
      {"not an exception", std::make_exception_ptr(42), "unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    struct Seen {
      bool ok = false;
      int value = 0;
      std::string errorKind, valueKind, rethrowKind;
    };
    Seen seen = test::run([&]() -> Task<Seen> {
      auto task = finishWith(7, c.thrown);
      Attempt<int> outcome = co_await attempt(task);
      // What the bridges do: await something else before handling the failure.
      co_await suspendOnce();
      Seen s;
      s.ok = outcome.ok();
      // A success returns here because the steps below expect a stored failure; rethrow on a
      // success is an error of its own.
      if (outcome.ok()) {
        s.value = outcome.value();
        EXPECT_EQ(outcome.error(), nullptr);
        co_return s;
      }
      // The same failure is read in three ways, through error(), value() and rethrow(), and each
      // must keep the type. Reading it once must not use it up.
      s.errorKind = kindOf(outcome.error());
      try {
        (void)outcome.value();
      } catch (...) {
        s.valueKind = kindOf(std::current_exception());
      }
      try {
        outcome.rethrow();
      } catch (...) {
        s.rethrowKind = kindOf(std::current_exception());
      }
      co_return s;
    });
    // An empty kind stands for success, so one table covers both outcomes.
    EXPECT_EQ(seen.ok, c.kind.empty());
    if (c.kind.empty()) {
      EXPECT_EQ(seen.value, 7);
    } else {
      EXPECT_EQ(seen.errorKind, c.kind);
      EXPECT_EQ(seen.valueKind, c.kind);
      EXPECT_EQ(seen.rethrowKind, c.kind);
    }
  }
}

TEST(Attempt, AFailureRethrownAfterAnAwaitReachesTheCallerUnchanged) {
  // The exact object travels: the caller's handler sees what the task threw.
  std::string caught;
  // The catch is outside the await that follows the failure, as in a caller that cleans up first.
  // Code and message are both compared, since a copy cut down to a base type would lose them.
  test::run([&]() -> Task<void> {
    try {
      auto task = finishWith(0, std::make_exception_ptr(AppException("unauthorized", "token expired")));
      Attempt<int> outcome = co_await attempt(task);
      co_await suspendOnce();
      outcome.rethrow();
    } catch (const AppException& e) {
      caught = e.code() + "/" + e.message().value_or("");
    }
  });
  EXPECT_EQ(caught, "unauthorized/token expired");
}

TEST(Attempt, VoidTasksSucceedOrFail) {
  struct Seen {
    // Both flags start opposite to the expected result, so a step that is skipped fails the test.
    bool okAfterSuccess = false;
    bool okAfterFailure = true;
    std::string kind, valueKind;
  };
  Seen seen = test::run([]() -> Task<Seen> {
    Seen s;
    auto good = suspendOnce();
    Attempt<void> done = co_await attempt(good);
    // For a task without a value, success means that ok() holds and no exception is stored.
    s.okAfterSuccess = done.ok() && !done.error();
    done.value();  // does not throw
    auto failing = []() -> Task<void> {
      co_await suspendOnce();
      throw AppException("system");
    };
    auto bad = failing();
    Attempt<void> failed = co_await attempt(bad);
    s.okAfterFailure = failed.ok();
    s.kind = kindOf(failed.error());
    try {
      failed.value();
    } catch (...) {
      s.valueKind = kindOf(std::current_exception());
    }
    co_return s;
  });
  EXPECT_TRUE(seen.okAfterSuccess);
  EXPECT_FALSE(seen.okAfterFailure);
  EXPECT_EQ(seen.kind, "app:system");
  EXPECT_EQ(seen.valueKind, "app:system");
}

TEST(Attempt, CarriesAMoveOnlyValue) {
  int value = test::run([]() -> Task<int> {
    auto make = []() -> Task<std::unique_ptr<int>> {
      co_await suspendOnce();
      co_return std::make_unique<int>(41);
    };
    auto task = make();
    Attempt<std::unique_ptr<int>> outcome = co_await attempt(task);
    // The outcome is cast to an rvalue so that the pointer can be moved out; a unique_ptr can't be
    // copied. An empty pointer would give -1 instead of 41 + 1.
    std::unique_ptr<int> owned = std::move(outcome).value();
    co_return owned ? *owned + 1 : -1;
  });
  EXPECT_EQ(value, 42);
}

TEST(Attempt, RunsANamedBlockOfStepsAsOne) {
  struct Seen {
    std::vector<std::string> steps;
    std::string kind;
    std::string callKind;
  };
  Seen seen = test::run([]() -> Task<Seen> {
    Seen s;
    // The lambda is named because its captures live in the closure, which must exist until the
    // coroutine has ended. It is passed uncalled, and attempt makes the task from it.
    auto steps = [&]() -> Task<int> {
      s.steps.push_back("first");
      co_await suspendOnce();
      s.steps.push_back("second");
      throw AppException("sync_remote_service_err");
    };
    Attempt<int> outcome = co_await attempt(steps);
    s.kind = kindOf(outcome.error());
    // A callable that fails while making its task is caught the same way.
    auto failsToStart = []() -> Task<void> { throw std::runtime_error("not started"); };
    // Without any co_ keyword in its body, failsToStart is an ordinary function: it throws during
    // the call, before a Task exists.
    Attempt<void> notStarted = co_await attempt(failsToStart);
    s.callKind = kindOf(notStarted.error());
    co_return s;
  });
  EXPECT_EQ(seen.steps, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(seen.kind, "app:sync_remote_service_err");
  EXPECT_EQ(seen.callKind, "other:not started");
}

TEST(Attempt, RethrowOfASuccessIsALogicError) {
  auto attempts = test::run([]() -> Task<std::vector<bool>> {
    auto number = finishWith(1, nullptr);
    Attempt<int> a = co_await attempt(number);
    auto nothing = suspendOnce();
    Attempt<void> b = co_await attempt(nothing);
    // Gets one entry for each rethrow that raised std::logic_error; a call that returned quietly
    // would leave it shorter than two.
    std::vector<bool> threw;
    try {
      a.rethrow();
    } catch (const std::logic_error&) {
      threw.push_back(true);
    }
    try {
      b.rethrow();
    } catch (const std::logic_error&) {
      threw.push_back(true);
    }
    co_return threw;
  });
  EXPECT_EQ(attempts, (std::vector<bool>{true, true}));
}

}  // namespace
}  // namespace vellari
