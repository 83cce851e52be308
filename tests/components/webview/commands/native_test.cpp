/*
 * Tests the commands that reach the platform: confirm dialogs, text prompts and the web view's
 * back and forward gesture. Fake services take the place of the real ones; a test sets the answer
 * a dialog will give, sends an action map to execNativeActions, and then checks both the reply and
 * what the fake recorded. This covers the two directions of each command, from arguments to the
 * platform and from the user's choice back to the caller. Wrong arguments, a dialog that throws
 * and an absent dialog service must all come back as error replies.
 */
#include "components/webview/commands/native.h"

#include "i18n/strings.h"
#include "support/core/fake_platform.h"
#include "support/core/fake_services.h"
#include "support/test_env.h"

#include <gtest/gtest.h>

namespace vellari {
namespace {

// Builds the reply of a successful call, with a null error beside the data, so that tests can
// compare the reply as a whole.
Json okReply(Json data) { return Json{{"error", nullptr}, {"data", std::move(data)}}; }

class NativeCommandsTest : public test::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    // The fakes go in after the base setup; the returned handles let a test set answers and read
    // what was recorded.
    fakes = test::installFakeServices();
  }
  static Json call(Json map) {
    return test::run([map]() { return execNativeActions(Json::array({map})); });
  }
  static std::size_t loggedErrors() { return test::fakePlatform().crashReporter->events().size(); }
  test::FakeServices fakes;
};

TEST_F(NativeCommandsTest, ConfirmAlertRepliesWhichButtonWasChosen) {
  // The answer has to be set before the call, since the command waits for the dialog and replies
  // with its result.
  fakes.dialogs->confirmAnswer = true;
  EXPECT_EQ(call({{"action", "showConfirmAlert"}, {"title", "Delete?"}, {"desc", "It goes for good."},
                  {"okText", "Delete"}, {"cancelText", "Keep"}}),
            okReply(Json{{"result", true}}));
  fakes.dialogs->confirmAnswer = false;
  EXPECT_EQ(call({{"action", "showConfirmAlert"}, {"title", "Delete?"}, {"desc", "d"}}), okReply(Json{{"result", false}}));
  auto shown = fakes.dialogs->shown();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].kind, "confirm");
  EXPECT_EQ(shown[0].title, "Delete?");
  EXPECT_EQ(shown[0].message, "It goes for good.");
  EXPECT_EQ(shown[0].buttons.okLabel, "Delete");
  EXPECT_EQ(shown[0].buttons.cancelLabel, "Keep");
  // The second call sent no labels, so the defaults appear; the language of this test gives
  // "Confirm" and "Cancel".
  EXPECT_EQ(shown[1].buttons.okLabel, "Confirm");
  EXPECT_EQ(shown[1].buttons.cancelLabel, "Cancel");
}

TEST_F(NativeCommandsTest, DefaultLabelsFollowTheLanguage) {
  // The locale is changed before the calls, and both kinds of dialog must then take their default
  // labels from it.
  LocaleSettings::instance().setLocale(AppLocale::zh);
  call({{"action", "showConfirmAlert"}, {"title", "t"}, {"desc", "d"}});
  call({{"action", "showTextConfirmAlert"}, {"title", "t"}, {"desc", "d"}});
  auto shown = fakes.dialogs->shown();
  ASSERT_EQ(shown.size(), 2u);
  for (const auto& s : shown) {
    EXPECT_EQ(s.buttons.okLabel, "确认") << s.kind;
    EXPECT_EQ(s.buttons.cancelLabel, "取消") << s.kind;
  }
}

TEST_F(NativeCommandsTest, TextConfirmRepliesTheTextOrNull) {
  // Empty text is a valid answer and must stay apart from a cancelled prompt: "" replies "", while
  // an empty optional replies null.
  fakes.dialogs->promptAnswer = "";
  EXPECT_EQ(call({{"action", "showTextConfirmAlert"}, {"title", "Name"}, {"desc", "Type the name"}}),
            okReply(Json{{"result", ""}}));
  fakes.dialogs->promptAnswer = "Trip";
  EXPECT_EQ(call({{"action", "showTextConfirmAlert"}, {"title", "Name"}, {"desc", "d"}, {"isDestructiveAction", true},
                  {"okText", "Remove"}}),
            okReply(Json{{"result", "Trip"}}));
  fakes.dialogs->promptAnswer = std::nullopt;
  EXPECT_EQ(call({{"action", "showTextConfirmAlert"}, {"title", "Name"}, {"desc", "d"}}), okReply(Json{{"result", nullptr}}));
  auto shown = fakes.dialogs->shown();
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[0].kind, "prompt");
  EXPECT_EQ(shown[0].initialText, "");
  EXPECT_EQ(shown[1].buttons.okLabel, "Remove");
  // Only okText was sent with the second prompt, so its cancel label still falls back to the
  // default; each label is defaulted on its own.
  EXPECT_EQ(shown[1].buttons.cancelLabel, "Cancel");
}

TEST_F(NativeCommandsTest, ArgumentsOfTheWrongKindFailAndAreLogged) {
  // Covers a required text of the wrong kind, a missing required text, and optional arguments that
  // are present with the wrong kind. The message names the argument, the expected kind and the
  // kind that was received.
  const std::vector<std::pair<Json, std::string>> cases = {
      {{{"action", "showConfirmAlert"}, {"title", 5}, {"desc", "d"}},
       "Invalid argument \"title\": expected text, got integer"},
      {{{"action", "showConfirmAlert"}, {"title", "t"}}, "Invalid argument \"desc\": expected text, got nothing"},
      {{{"action", "showConfirmAlert"}, {"title", "t"}, {"desc", "d"}, {"okText", false}},
       "Invalid argument \"okText\": expected text, got boolean"},
      {{{"action", "showTextConfirmAlert"}, {"title", "t"}, {"desc", "d"}, {"isDestructiveAction", "yes"}},
       "Invalid argument \"isDestructiveAction\": expected boolean, got text"},
  };
  for (const auto& [c, error] : cases) {
    EXPECT_EQ(call(c), (Json{{"error", error}, {"data", nullptr}})) << c;
  }
  // The arguments are checked before a dialog opens, so the user sees nothing from a rejected
  // call.
  EXPECT_TRUE(fakes.dialogs->shown().empty());
  EXPECT_EQ(loggedErrors(), cases.size());
}

TEST_F(NativeCommandsTest, OnlyTheBooleanTrueTurnsTheGestureOn) {
  struct Case {
    Json enabled;  // null: absent
    bool applied;
  };
  // Values other than true are not errors here: the text "true", the number 1 and an absent key
  // all turn the gesture off, and the reply reports the value that was applied.
  const std::vector<Case> cases = {{true, true}, {false, false}, {"true", false}, {1, false}, {nullptr, false}};
  for (const auto& c : cases) {
    Json map{{"action", "setBackForwardNavigationGesturesEnabled"}};
    // A null row leaves the key out of the map, so it tests absence and not an explicit null.
    if (!c.enabled.is_null()) map["enabled"] = c.enabled;
    EXPECT_EQ(call(map), okReply(Json{{"enabled", c.applied}})) << c.enabled;
  }
  // One entry per row, in order: a call that means false still reaches the web view and is not
  // skipped.
  EXPECT_EQ(fakes.webView->gestureChanges, (std::vector<bool>{true, false, false, false, false}));
  // Nothing else of the view's settings changes.
  EXPECT_EQ(fakes.webView->fullSettingsChanges, 0);
}

TEST_F(NativeCommandsTest, AFailingDialogAndUnknownActions) {
  // The fake raises this exception when asked for a dialog; its code and message come back as
  // "PlatformException(gone, no window)".
  fakes.dialogs->failure = std::make_exception_ptr(platform::PlatformError("gone", "no window"));
  EXPECT_EQ(call({{"action", "showConfirmAlert"}, {"title", "t"}, {"desc", "d"}}),
            (Json{{"error", "PlatformException(gone, no window)"}, {"data", nullptr}}));
  EXPECT_EQ(call({{"action", "showAlert"}}), (Json{{"error", "action: showAlert, not found"}, {"data", nullptr}}));
  // Removes the dialog service altogether, which is why this case comes last: the call must answer
  // with an error that names the service.
  platform::current().dialogs.reset();
  Json reply = call({{"action", "showConfirmAlert"}, {"title", "t"}, {"desc", "d"}});
  EXPECT_NE(reply["error"].get<std::string>().find("platform service not available: dialogs"), std::string::npos);
}

}  // namespace
}  // namespace vellari
