/*
 * Runs small command groups through runCommandGroup and compares the whole reply, an object
 * holding error and data, with the expected one. The handlers echo, fail and withContext give an
 * action that succeeds, one that throws and one that needs a value bound in advance. The fixture
 * drives each call to its end and reads the fake crash reporter, so a test checks both what the
 * caller is told and whether the failure was reported. The two tests cover a group with default
 * settings and groups that change the data of a failure, the answer to unknown actions or the
 * logging.
 */
#include "components/webview/commands/command_frame.h"

#include "support/core/fake_platform.h"
#include "support/test_env.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace vellari {
namespace {

Task<Json> echo(Json call) { co_return webviewOk(call); }

// The co_return that is never reached makes this function a coroutine, so the exception is raised
// inside the task and not by a plain function call.
Task<Json> fail(Json) {
  throw std::runtime_error("disk on fire");
  co_return Json();
}

// The suffix comes from bindAction and not from the call: action "bound" with the suffix "!"
// answers "bound!".
Task<Json> withContext(Json call, std::string suffix) {
  co_return webviewOk(call.value("action", std::string()) + suffix);
}

class CommandFrameTest : public test::AppTest {
 protected:
  // The group is captured by reference, which holds because test::run returns the finished Json;
  // args is copied into the lambda.
  static Json run(const CommandGroup& group, Json args) {
    return test::run([&group, args]() { return runCommandGroup(group, args); });
  }
  static std::size_t loggedErrors() { return test::fakePlatform().crashReporter->events().size(); }
};

TEST_F(CommandFrameTest, DispatchesOnTheActionAndAnswersTheRest) {
  const CommandGroup group{
      .logText = "webview call test error",
      .actions = {{"echo", echo}, {"fail", fail}, {"bound", bindAction(withContext, std::string("!"))}},
  };
  struct Case {
    const char* name;
    Json args;
    Json reply;
    // Crash reports that this one call adds: none for an unknown action, one for a handler that
    // throws or a call without a map.
    std::size_t logged;
  } cases[] = {
      {"named action gets the call map", Json::array({{{"action", "echo"}, {"x", 1}}, "ignored"}),
       {{"error", nullptr}, {"data", {{"action", "echo"}, {"x", 1}}}}, 0},
      {"bound context", Json::array({{{"action", "bound"}}}), {{"error", nullptr}, {"data", "bound!"}}, 0},
      {"unknown action", Json::array({{{"action", "nope"}}}),
       {{"error", "action: nope, not found"}, {"data", nullptr}}, 0},
      {"action of another kind", Json::array({{{"action", 7}}}),
       {{"error", "action: 7, not found"}, {"data", nullptr}}, 0},
      {"no action", Json::array({Json::object()}), {{"error", "action: null, not found"}, {"data", nullptr}}, 0},
      {"failure is logged and answered", Json::array({{{"action", "fail"}}}),
       {{"error", "disk on fire"}, {"data", nullptr}}, 1},
      {"call without a map", Json::array({"echo"}),
       {{"error", "Invalid call: the first argument must be a map, got text"}, {"data", nullptr}}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The reporter keeps its events from row to row, so each row is judged by the difference and
    // not by the total.
    std::size_t before = loggedErrors();
    EXPECT_EQ(run(group, c.args), c.reply);
    EXPECT_EQ(loggedErrors() - before, c.logged);
  }
}

TEST_F(CommandFrameTest, GroupRulesForUnknownActionsAndFailures) {
  // The sync group's rules: unknown actions answer true, failures false.
  const CommandGroup lenient{
      .logText = "webview call lenient error",
      .failureData = false,
      .unknownActionAnswersTrue = true,
      .actions = {{"fail", fail}},
  };
  EXPECT_EQ(run(lenient, Json::array({{{"action", "later"}}})), (Json{{"error", nullptr}, {"data", true}}));
  EXPECT_EQ(run(lenient, Json::array({{{"action", "fail"}}})),
            (Json{{"error", "disk on fire"}, {"data", false}}));

  // Without a log text a failure is answered but not logged.
  const CommandGroup quiet{.actions = {{"fail", fail}}};
  std::size_t before = loggedErrors();
  EXPECT_EQ(run(quiet, Json::array({{{"action", "fail"}}})),
            (Json{{"error", "disk on fire"}, {"data", nullptr}}));
  EXPECT_EQ(loggedErrors(), before);
}

}  // namespace
}  // namespace vellari
