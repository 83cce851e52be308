/*
 * Checks how a command name from a web page finds its handler and what comes back when there is
 * none. A test installs a registry, mostly through registerCommand, sends a call through
 * dispatchCommand and reads the reply, a JSON object with an error and a data member. The current
 * registry is global state, so the fixture clears it after each test.
 */
#include "components/webview/command_registry.h"

#include "components/webview/commands/commands.h"
#include "support/core/fake_sync_state.h"
#include "support/test_env.h"

#include <gtest/gtest.h>

namespace vellari {
namespace {

class CommandRegistryTest : public test::AppTest {
 protected:
  // The registry goes first, while the base fixture's environment still stands, so no handler from
  // one test can answer in the next.
  void TearDown() override {
    setCurrentCommandRegistry(nullptr);
    test::AppTest::TearDown();
  }
  static Json dispatch(std::string name, Json args) {
    return test::run([name, args]() { return dispatchCommand(name, args); });
  }
};

TEST_F(CommandRegistryTest, TenNamesInRegistrationOrder) {
  EXPECT_EQ(commandHandlerNames(),
            (std::vector<std::string>{"execStorageActions", "execUserActions", "execSyncActions",
                                      "execAuthActions", "execPageActions", "execFolderActions",
                                      "execSearchActions", "execNativeActions", "execAppActions",
                                      "execWidgetActions"}));
  CommandRegistry r;
  // A name outside the fixed list is refused at registration, not later at dispatch.
  EXPECT_THROW(r.setHandler("execTabActions", [](Json) -> Task<Json> { co_return Json(); }),
               std::invalid_argument);
}

TEST_F(CommandRegistryTest, UnavailableAndUnknownHandlersAnswerErrors) {
  // Nothing has been registered yet, so even a valid name gets this reply. The order of the three
  // cases matters: no registry, an empty one, then a filled one.
  EXPECT_EQ(dispatch("execSyncActions", Json::array({{{"action", "x"}}}))["error"],
            "no web view commands are registered");
  // A known group that the current registry lacks is reported, not faked.
  setCurrentCommandRegistry(std::make_shared<CommandRegistry>());
  EXPECT_EQ(dispatch("execNativeActions", Json::array({{{"action", "x"}}})),
            (Json{{"error", "execNativeActions is not available"}, {"data", nullptr}}));
  registerCommand({});
  EXPECT_EQ(dispatch("execNope", Json::array())["error"], "no command handler named execNope");
}

TEST_F(CommandRegistryTest, RegisteredGroupsAnswerThroughTheEntryPoint) {
  auto state = std::make_shared<test::FakeSyncState>();
  registerCommand({state, nullptr});
  Json reply = dispatch("execSyncActions", Json::array({{{"action", "getSyncState"}}}));
  EXPECT_EQ(reply["data"]["status"], "init");
  EXPECT_EQ(state->initCalls, 1);
}

TEST_F(CommandRegistryTest, ANewWebViewReplacesTheOldHandlers) {
  auto oldState = std::make_shared<test::FakeSyncState>();
  auto newState = std::make_shared<test::FakeSyncState>();
  // Holding the old registry keeps it alive, so the inequality below compares two live objects and
  // not a reused address.
  auto oldRegistry = registerCommand({oldState, nullptr});
  registerCommand({newState, nullptr});
  EXPECT_NE(currentCommandRegistry(), oldRegistry);
  dispatch("execSyncActions", Json::array({{{"action", "resetSyncState"}}}));
  EXPECT_EQ(newState->resetCalls, 1);
  EXPECT_EQ(oldState->resetCalls, 0);
}

TEST_F(CommandRegistryTest, ProvidersAddTheirGroupsAndThrowingHandlersAreContained) {
  // The provider is added before registerCommand, which then builds a registry containing its
  // handler.
  addCommandGroupProvider([](CommandRegistry& r, const CommandContext&) {
    r.setHandler("execAppActions", [](Json args) -> Task<Json> {
      // The throw happens inside a coroutine, so it surfaces when the task is awaited, and
      // dispatch turns its text into the error member.
      if (args.empty()) throw std::runtime_error("boom");
      co_return Json{{"error", nullptr}, {"data", args.size()}};
    });
  });
  registerCommand({});
  EXPECT_EQ(dispatch("execAppActions", Json::array({1, 2}))["data"], 2);
  EXPECT_EQ(dispatch("execAppActions", Json::array()),
            (Json{{"error", "boom"}, {"data", nullptr}}));
}

}  // namespace
}  // namespace vellari
