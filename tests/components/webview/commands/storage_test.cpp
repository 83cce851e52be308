/*
 * Sends save and read actions through execStorageActions and checks the replies, the stored keys
 * and the logged failures. Values are also read straight from the preferences, past the commands,
 * which shows the exact key each value lands under. That key depends on the current_uid
 * preference, so tests that need a certain account set it before the call. A reply is a map of
 * error and data, and a failed action leaves data null.
 */
#include "components/webview/commands/storage.h"

#include "services/pathservice/local.h"
#include "support/core/fake_platform.h"
#include "support/file_size_limit.h"
#include "support/test_env.h"
#include "utils/shared_perf.h"

#include <gtest/gtest.h>

namespace vellari {
namespace {

class StorageCommandsTest : public test::AppTest {
 protected:
  // The resets run after the base has set up and, in TearDown, before it tears down, so both
  // always work inside the base's environment.
  void SetUp() override {
    test::AppTest::SetUp();
    resetPrefsForTests();
    localPathService().resetForTests();
  }
  void TearDown() override {
    resetPrefsForTests();
    localPathService().resetForTests();
    test::AppTest::TearDown();
  }
  // Wraps one map as the argument list and returns the finished reply. The lambda holds its own
  // copy of the map.
  static Json call(Json map) {
    return test::run([map]() { return execStorageActions(Json::array({map})); });
  }
  // Reads the key exactly as given, with no account prefix added.
  static std::optional<std::string> pref(std::string key) {
    return test::run([key]() { return getPrefStringValue(key); });
  }
  static void setPref(std::string key, std::string value) {
    test::run([key, value]() { return setPrefStringValue(key, value); });
  }
};

// With ignoreUid the key is "webview__" plus the id; otherwise the account and an underscore come
// first. The same id can therefore hold two values, here a shared token and "mine", and neither
// overwrites the other.
TEST_F(StorageCommandsTest, KeysArePerAccountUnlessIgnoreUid) {
  setPref("current_uid", "42");
  Json shared = call({{"action", "saveStringToStorage"}, {"id", "auth_token_42"},
                      {"value", "{\"access_token\":\"a\"}"}, {"options", {{"ignoreUid", true}}}});
  EXPECT_EQ(shared, (Json{{"error", nullptr}, {"data", true}}));
  EXPECT_EQ(pref("webview__auth_token_42"), "{\"access_token\":\"a\"}");

  call({{"action", "saveStringToStorage"}, {"id", "auth_token_42"}, {"value", "mine"}});
  EXPECT_EQ(pref("42_webview__auth_token_42"), "mine");
  // A numeric id is turned into text, and ignoreUid set to false acts like leaving the option out.
  call({{"action", "saveStringToStorage"}, {"id", 7}, {"value", "n"}, {"options", {{"ignoreUid", false}}}});
  EXPECT_EQ(pref("42_webview__7"), "n");

  EXPECT_EQ(call({{"action", "getStringStorage"}, {"id", "auth_token_42"}})["data"], "mine");
  EXPECT_EQ(call({{"action", "getStringStorage"}, {"id", "auth_token_42"},
                  {"options", {{"ignoreUid", true}}}})["data"],
            "{\"access_token\":\"a\"}");
}

// A disk that is full when the page stores a value: the page is told the
// value was not saved, instead of a success it would rely on after a restart.
TEST_F(StorageCommandsTest, AWriteOnAFullDiskIsReportedAsFailed) {
  // A first write that succeeds shows that storing works before the limit is set.
  EXPECT_EQ(call({{"action", "saveStringToStorage"}, {"id", "a"}, {"value", "fits"}})["error"], nullptr);
  Json reply;
  {
    // The limit of 64 is well below the 200 characters written. The block ends it before the
    // checks, so the last write has room again.
    test::FileSizeLimit full(64);
    reply = call({{"action", "saveStringToStorage"}, {"id", "b"}, {"value", std::string(200, 'v')}});
  }
  ASSERT_TRUE(reply["error"].is_string()) << reply.dump();
  EXPECT_NE(reply["error"].get<std::string>().find("storage_write_err"), std::string::npos) << reply.dump();
  EXPECT_NE(reply["error"].get<std::string>().find("free disk space"), std::string::npos) << reply.dump();
  // With room again, the next write stores it.
  EXPECT_EQ(call({{"action", "saveStringToStorage"}, {"id", "b"}, {"value", "now"}})["data"], true);
}

TEST_F(StorageCommandsTest, TheAccountIsReadAtEachCall) {
  // No account has been set yet, so the key takes "localuser" as its prefix.
  call({{"action", "saveStringToStorage"}, {"id", "theme"}, {"value", "dark"}});
  EXPECT_EQ(pref("localuser_webview__theme"), "dark");
  // After the switch the read looks for "u2_webview__theme". A key that was never written gives
  // null data without an error, so the page can tell it from a failure.
  setPref("current_uid", "u2");
  Json reply = call({{"action", "getStringStorage"}, {"id", "theme"}});
  EXPECT_EQ(reply, (Json{{"error", nullptr}, {"data", nullptr}}));  // never written for u2
}

TEST_F(StorageCommandsTest, WrongArgumentsAndActionsAreErrors) {
  struct Case {
    Json map;
    std::string error;  // a fragment of the error text
  };
  // Arguments are checked strictly: the text "true" is not accepted as a boolean, nor a number as
  // a value. A missing action is reported as null in the same text as an unknown one.
  const std::vector<Case> cases = {
      {{{"action", "saveStringToStorage"}, {"id", "a"}, {"value", 5}}, "\"value\": expected text"},
      {{{"action", "saveStringToStorage"}, {"id", "a"}}, "\"value\": expected text, got nothing"},
      {{{"action", "saveStringToStorage"}, {"id", "a"}, {"value", "v"}, {"options", {{"ignoreUid", "true"}}}},
       "\"ignoreUid\": expected boolean"},
      {{{"action", "getStringStorage"}, {"id", "a"}, {"options", "x"}}, "\"options\": expected map"},
      {{{"action", "dropStorage"}}, "action: dropStorage, not found"},
      {Json::object(), "action: null, not found"},
  };
  for (const auto& c : cases) {
    Json reply = call(c.map);
    EXPECT_TRUE(reply["data"].is_null()) << c.map.dump();
    ASSERT_TRUE(reply["error"].is_string()) << c.map.dump();
    EXPECT_NE(reply["error"].get<std::string>().find(c.error), std::string::npos) << reply["error"];
  }
  // None of the refused saves may leave a value behind under id "a".
  EXPECT_FALSE(pref("localuser_webview__a"));
  // Failures are logged; an unknown action is not a failure.
  EXPECT_EQ(test::fakePlatform().crashReporter->events().size(), 4u);
}

// An argument that is not a map counts as a failure and is logged, unlike an unknown action.
TEST_F(StorageCommandsTest, BadCallIsLoggedError) {
  Json reply = test::run([]() { return execStorageActions(Json::array({"x"})); });
  EXPECT_TRUE(reply["data"].is_null());
  EXPECT_NE(reply["error"].get<std::string>().find("must be a map"), std::string::npos);
  EXPECT_EQ(test::fakePlatform().crashReporter->events().size(), 1u);
}

}  // namespace
}  // namespace vellari
