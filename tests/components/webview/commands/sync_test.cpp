/*
 * Drives execSyncActions with a fake sync state and a fake remote, which record the calls they get
 * and can be told to fail. Each test sends an action map, then checks the reply and what reached
 * the fakes. State, reset, run and queue actions go to the state; clearing and pinging go to the
 * remote. Failures answer data false with an error text, while an unknown action answers true.
 */
#include "components/webview/commands/sync.h"
#include "runtime/app_loop.h"

#include "support/deep_json.h"
#include "support/core/fake_platform.h"
#include "support/core/fake_sync_state.h"
#include "support/test_env.h"
#include "utils/exception.h"

#include <gtest/gtest.h>

namespace vellari {
namespace {

class SyncCommandsTest : public test::AppTest {
 protected:
  // Copies the shared pointers at the time of the call, so a test can replace or clear the members
  // first and the command sees the change.
  Json call(Json map) {
    auto s = state;
    auto r = remote;
    return test::run([map, s, r]() { return execSyncActions(Json::array({map}), s, r); });
  }
  std::size_t loggedErrors() { return test::fakePlatform().crashReporter->events().size(); }

  std::shared_ptr<test::FakeSyncState> state = std::make_shared<test::FakeSyncState>();
  std::shared_ptr<test::FakeSyncRemote> remote = std::make_shared<test::FakeSyncRemote>();
};

// The action calls init by itself, so the page does not have to send anything before it.
TEST_F(SyncCommandsTest, GetSyncStateInitsThenReadsTheState) {
  Json reply = call({{"action", "getSyncState"}});
  EXPECT_EQ(state->initCalls, 1);
  EXPECT_TRUE(reply["error"].is_null());
  EXPECT_EQ(reply["data"]["status"], "init");
  EXPECT_EQ(reply["data"]["storageSize"], "~12 KB");  // written by init, so read after it
}

TEST_F(SyncCommandsTest, ArgumentsNestedTooDeepFailTheCall) {
  Json map = {{"action", "pingSyncConfig"}, {"origin", "AWSS3"}};
  map["config"] = test::deepObject(70000);
  // The config is 70000 levels deep, and copying such a Json recurses once per level and could
  // exhaust the stack. The arguments are therefore moved into a shared pointer and out again; the
  // lambda copies just the pointer. The call() helper would copy the map.
  auto args = std::make_shared<Json>(test::callArgs(std::move(map)));
  auto s = state;
  auto r = remote;
  Json reply = test::run([args, s, r] { return execSyncActions(std::move(*args), s, r); });
  EXPECT_EQ(reply["error"], "Invalid call: the arguments nest deeper than 512 levels");
  EXPECT_EQ(reply["data"], false);
  // The depth is refused before any ping is made.
  EXPECT_TRUE(remote->pingCalls.empty());
}

TEST_F(SyncCommandsTest, ResetRunAndQueueForwardTheirArguments) {
  EXPECT_EQ(call({{"action", "resetSyncState"}})["data"], true);
  EXPECT_EQ(state->resetCalls, 1);

  // An explicit channel and flag must arrive unchanged in the recorded run, and the state's result
  // comes back as the data.
  Json run = call({{"action", "runSync"}, {"channel_id", "c7"}, {"throwException", true}});
  ASSERT_EQ(state->runCalls.size(), 1u);
  EXPECT_EQ(state->runCalls[0].channelId, "c7");
  EXPECT_TRUE(state->runCalls[0].throwException);
  EXPECT_EQ(run["data"]["status"], "success");
  EXPECT_EQ(run["data"]["lastSyncTime"], "1700000000000");

  // Without arguments the run gets no channel, and throwException is false.
  call({{"action", "runSync"}});
  EXPECT_EQ(state->runCalls[1].channelId, std::nullopt);
  EXPECT_FALSE(state->runCalls[1].throwException);

  // A missing delay is passed on as absent, not as 0, so the state can tell the two apart.
  EXPECT_EQ(call({{"action", "runSyncQueue"}, {"delaySeconds", 5}})["data"], true);
  EXPECT_EQ(call({{"action", "runSyncQueue"}})["data"], true);
  EXPECT_EQ(state->queueCalls, (std::vector<std::optional<std::int64_t>>{5, std::nullopt}));
}

// Here a numeric channel_id of 3 is turned into "3", whereas runSync refuses a number. A missing
// channel stays absent, but a missing origin becomes an empty text and a missing config an empty
// map.
TEST_F(SyncCommandsTest, RemoteActionsUseTextForms) {
  EXPECT_EQ(call({{"action", "clearServerData"}, {"channel_id", 3}})["data"], true);
  EXPECT_EQ(call({{"action", "clearServerData"}})["data"], true);
  EXPECT_EQ(remote->clearCalls, (std::vector<std::optional<std::string>>{"3", std::nullopt}));

  Json config = {{"bucket", "b"}, {"endpoint", "http://127.0.0.1:9"}};
  EXPECT_EQ(call({{"action", "pingSyncConfig"}, {"origin", "AWSS3"}, {"config", config}})["data"], true);
  EXPECT_EQ(call({{"action", "pingSyncConfig"}})["data"], true);
  ASSERT_EQ(remote->pingCalls.size(), 2u);
  EXPECT_EQ(remote->pingCalls[0].origin, "AWSS3");
  EXPECT_EQ(remote->pingCalls[0].config, config);
  EXPECT_EQ(remote->pingCalls[1].origin, "");
  EXPECT_EQ(remote->pingCalls[1].config, Json::object());
}

TEST_F(SyncCommandsTest, UnknownOrMissingActionAnswersTrue) {
  // An action that is not text is treated like an unknown one. These replies are not errors, so
  // nothing is logged.
  for (Json map : {Json{{"action", "later"}}, Json::object(), Json{{"action", 5}}}) {
    Json reply = call(map);
    EXPECT_TRUE(reply["error"].is_null()) << map.dump();
    EXPECT_EQ(reply["data"], true);
  }
  EXPECT_EQ(loggedErrors(), 0u);
}

// Every failure answers data false with a text, and is logged.
TEST_F(SyncCommandsTest, FailuresAnswerFalseWithTheirText) {
  struct Case {
    Json map;
    std::string fragment;
  };
  // Only the last case gets as far as the ping and meets this error. The case before it stops at
  // the config check.
  remote->failPing = std::make_exception_ptr(
      AppException("sync_origin_test_err", std::nullopt, Json{{"origin", "AWSS3"}}));
  // Values are not converted to fit: 1.5 is refused as a delay instead of being rounded, and "yes"
  // is not a boolean.
  const std::vector<Case> cases = {
      {{{"action", "runSync"}, {"channel_id", 7}}, "\"channel_id\": expected text"},
      {{{"action", "runSync"}, {"throwException", "yes"}}, "\"throwException\": expected boolean"},
      {{{"action", "runSyncQueue"}, {"delaySeconds", 1.5}}, "\"delaySeconds\": expected integer"},
      {{{"action", "pingSyncConfig"}, {"config", "x"}}, "\"config\": expected map"},
      {{{"action", "pingSyncConfig"}, {"origin", "AWSS3"}}, "AppException: [sync_origin_test_err]"},
  };
  // Counts along with the log, so each case must add exactly one entry.
  std::size_t logged = 0;
  for (const auto& c : cases) {
    Json reply = call(c.map);
    EXPECT_EQ(reply["data"], false) << c.map.dump();
    ASSERT_TRUE(reply["error"].is_string()) << c.map.dump();
    EXPECT_NE(reply["error"].get<std::string>().find(c.fragment), std::string::npos)
        << reply["error"];
    EXPECT_EQ(loggedErrors(), ++logged);
  }
  EXPECT_TRUE(state->runCalls.empty());  // wrong arguments never reach the run
}

TEST_F(SyncCommandsTest, BadCallsAnswerFalse) {
  auto s = state;
  // The list is empty, or its first entry is an array or a text. None of them holds a map to take
  // an action from, so the remote can be null here.
  for (Json args : {Json::array(), Json::array({Json::array()}), Json::array({"x"})}) {
    Json reply = test::run([args, s]() { return execSyncActions(args, s, nullptr); });
    EXPECT_EQ(reply["data"], false);
    EXPECT_TRUE(reply["error"].is_string());
  }
}

// With both fakes gone, each action must report the missing part it depends on. The two loops
// split the actions by that part, and each part has its own error text.
TEST_F(SyncCommandsTest, MissingEngineIsAnErrorNotASuccess) {
  state = nullptr;
  remote = nullptr;
  for (const char* action : {"getSyncState", "resetSyncState", "runSync", "runSyncQueue"}) {
    Json reply = call({{"action", action}});
    EXPECT_EQ(reply["data"], false) << action;
    EXPECT_EQ(reply["error"], "sync state is not available") << action;
  }
  for (const char* action : {"clearServerData", "pingSyncConfig"}) {
    Json reply = call({{"action", action}});
    EXPECT_EQ(reply["data"], false) << action;
    EXPECT_EQ(reply["error"], "sync storage target is not available") << action;
  }
}

// The reply must equal the exception's toString exactly, with nothing added around it. The
// expected text is built from the same exception, so its wording is not fixed here.
TEST_F(SyncCommandsTest, RunFailureTextIsTheErrorsOwn) {
  state->failRun = std::make_exception_ptr(AppException("unauthorized"));
  Json reply = call({{"action", "runSync"}, {"throwException", true}});
  EXPECT_EQ(reply["data"], false);
  EXPECT_EQ(reply["error"], AppException("unauthorized").toString());
}

}  // namespace
}  // namespace vellari
