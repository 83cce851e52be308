/*
 * Tests that attachSyncEngine() connects the root view's options to the process's real sync
 * objects, and that the web view's sync actions reach them. SetUp attaches the engine, call()
 * sends one action through execSyncActions() on the app loop, and the tests read "data" and
 * "error" from the answer. The account is "localuser", so the actions give fixed answers without a
 * storage target.
 */
#include "app/sync_engine.h"

#include "components/webview/commands/sync.h"
#include "providers/sync_provider/sync_provider.h"
#include "support/test_env.h"
#include "utils/shared_perf.h"

#include <gtest/gtest.h>

namespace vellari {
namespace {

class SyncEngineTest : public test::AppTest {
 protected:
  void SetUp() override {
    test::AppTest::SetUp();
    attachSyncEngine(options);
  }
  void TearDown() override {
    test::run([]() -> Task<void> {
      // The provider is shared by the whole process, and a test can leave its queue timer running.
      // It is stopped and reset on the app loop before the base fixture is taken down.
      syncProvider()->stopAutoSync();
      syncProvider()->reset();
      co_return;
    });
    test::AppTest::TearDown();
  }
  // Wraps the action in a one-element array, the form execSyncActions() takes, and returns its
  // answer.
  Json call(Json map) {
    auto s = options.syncState;
    auto r = options.syncRemote;
    return test::run([map, s, r]() { return execSyncActions(Json::array({map}), s, r); });
  }

  MainAppOptions options;
};

TEST_F(SyncEngineTest, TheRootViewGetsTheProcesssSyncStateAndTargetOperations) {
  // Compares identity, not content: the options must hold the same objects that the rest of the
  // process uses.
  EXPECT_EQ(options.syncState, syncProvider());
  EXPECT_EQ(options.syncRemote, syncRemoteProvider());
  EXPECT_TRUE(options.checkRemoteUpdate);
}

// The sync group answers from the real state: the built-in local account
// never syncs, so every state action answers the initial state.
TEST_F(SyncEngineTest, TheSyncGroupAnswersFromTheSyncState) {
  test::run([]() -> Task<void> { co_await setPrefStringValue("current_uid", "localuser"); });
  const Json initial = {{"status", "init"},
                        {"storageSize", nullptr},
                        {"errorCode", nullptr},
                        {"lastSyncTime", nullptr},
                        {"errorMessage", nullptr}};
  Json state = call({{"action", "getSyncState"}});
  EXPECT_TRUE(state["error"].is_null()) << state;
  EXPECT_EQ(state["data"], initial);
  EXPECT_FALSE(syncProvider()->startupTimerActive());

  // Even with throwException set there is no error, because for the local account a run ends
  // without attempting a sync.
  Json run = call({{"action", "runSync"}, {"throwException", true}});
  EXPECT_TRUE(run["error"].is_null()) << run;
  EXPECT_EQ(run["data"], initial);
  EXPECT_EQ(call({{"action", "resetSyncState"}})["data"], true);
  // The 600-second delay keeps the timer pending well past the check below; the action answers
  // once the run is queued, not once it is done.
  EXPECT_EQ(call({{"action", "runSyncQueue"}, {"delaySeconds", 600}})["data"], true);
  EXPECT_TRUE(syncProvider()->queueTimerActive());
}

// The target operations go to the remote side and channel resolution: with
// no signed-in account they fail with the resolution's own errors.
TEST_F(SyncEngineTest, TargetOperationsFailWithTheResolutionsErrors) {
  test::run([]() -> Task<void> { co_await setPrefStringValue("current_uid", "localuser"); });
  // The config is empty as well, yet the error is about the user, so the account is looked up
  // before the target's settings matter.
  Json ping = call({{"action", "pingSyncConfig"}, {"origin", "webdav"}, {"config", Json::object()}});
  EXPECT_EQ(ping["data"], false);
  EXPECT_NE(ping["error"].get<std::string>().find("user_notFound"), std::string::npos) << ping;
  Json clear = call({{"action", "clearServerData"}});
  EXPECT_EQ(clear["data"], false);
  // Stops here if the error is null, since reading it as a string below would throw.
  ASSERT_TRUE(clear["error"].is_string());
  // Rules out the answer for an absent target, so the failure has to come from the attached remote
  // side.
  EXPECT_NE(clear["error"], "sync storage target is not available");
  EXPECT_NE(clear["error"].get<std::string>().find("AppException"), std::string::npos) << clear;
}

}  // namespace
}  // namespace vellari
