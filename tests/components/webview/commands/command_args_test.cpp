/*
 * Checks how a page's call is turned into typed values. commandCallMap checks the argument list
 * and returns its first map, commandAction takes the action from that map, and the opt and req
 * readers fetch single arguments without converting between kinds. toBool is the loose
 * counterpart: it accepts several spellings and falls back to a default. Bad calls surface as
 * CommandArgumentError, and the text helpers at the end must leave malformed UTF-8 alone.
 */
#include "components/webview/commands/command_args.h"

#include "support/deep_json.h"

#include <gtest/gtest.h>

namespace vellari {
namespace {

struct ToBoolCase {
  Json value;
  bool defaultValue;
  bool expected;
};

TEST(ToBool, ReadsLooseBooleans) {
  // For a readable value the default is the opposite of the expected result, so a wrong fallback
  // would show. Other words, empty text, null, lists and maps give the default. Numbers other than
  // zero are true, including -1 and 2.5.
  const std::vector<ToBoolCase> cases = {
      {true, false, true},          {false, true, false},       {1, false, true},
      {2.5, false, true},           {0, true, false},           {0.0, true, false},
      {-1, false, true},            {"  YES  ", false, true},   {"1", false, true},
      {"True", false, true},        {"No", true, false},        {"0", true, false},
      {" false ", true, false},     {"maybe", false, false},    {"maybe", true, true},
      {nullptr, false, false},      {nullptr, true, true},      {Json::array({1}), true, true},
      {Json::object(), false, false}, {"", true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(toBool(c.value, c.defaultValue), c.expected)
        << c.value.dump() << " default " << c.defaultValue;
  }
  EXPECT_FALSE(toBool(Json("maybe")));  // the default default is false
}

// Each strict reader, given a value of the wrong kind, fails with a text that
// names the argument and both kinds.
TEST(StrictArgs, WrongKindFailsWithClearText) {
  struct Case {
    const char* name;
    // Wraps readers with different result types in one signature; the result is dropped because
    // only the exception matters.
    std::function<void(const Json&)> read;
    Json bad;
    const char* expectedKind;
  };
  // Near misses fail too: the text "true" and the number 1 are no booleans, 2.0 is no integer, and
  // one number spoils a list of texts.
  const std::vector<Case> cases = {
      {"text", [](const Json& c) { optTextArg(c, "x"); }, 5, "text"},
      {"required text", [](const Json& c) { reqTextArg(c, "x"); }, true, "text"},
      {"boolean", [](const Json& c) { optBoolArg(c, "x"); }, "true", "boolean"},
      {"boolean from number", [](const Json& c) { optBoolArg(c, "x"); }, 1, "boolean"},
      {"integer", [](const Json& c) { optIntArg(c, "x"); }, "5", "integer"},
      {"integer from float", [](const Json& c) { optIntArg(c, "x"); }, 2.0, "integer"},
      {"list", [](const Json& c) { optListArg(c, "x"); }, Json::object(), "list"},
      {"map", [](const Json& c) { optMapArg(c, "x"); }, Json::array(), "map"},
      {"required map", [](const Json& c) { reqMapArg(c, "x"); }, "m", "map"},
      {"text list", [](const Json& c) { optTextListArg(c, "x"); }, Json::array({"a", 1}), "list of texts"},
  };
  for (const auto& c : cases) {
    Json call = {{"x", c.bad}};
    try {
      c.read(call);
      ADD_FAILURE() << c.name << " accepted " << c.bad.dump();
    } catch (const CommandArgumentError& e) {
      std::string what = e.what();
      EXPECT_NE(what.find("\"x\""), std::string::npos) << what;
      EXPECT_NE(what.find(c.expectedKind), std::string::npos) << what;
    }
  }
}

TEST(StrictArgs, AbsentAndNullOptionalsAreNone) {
  const Json call = {{"n", nullptr}};
  // Null and a missing key are treated alike. EXPECT_FALSE tests here that the optional is empty,
  // not that a value is false.
  for (const char* key : {"n", "missing"}) {
    EXPECT_FALSE(optTextArg(call, key));
    EXPECT_FALSE(optBoolArg(call, key));
    EXPECT_FALSE(optIntArg(call, key));
    EXPECT_FALSE(optListArg(call, key));
    EXPECT_FALSE(optMapArg(call, key));
    EXPECT_FALSE(optTextListArg(call, key));
    EXPECT_THROW(reqTextArg(call, key), CommandArgumentError);
    EXPECT_THROW(reqMapArg(call, key), CommandArgumentError);
  }
}

TEST(StrictArgs, RightKindsAreRead) {
  const Json call = {{"t", "a"}, {"b", false}, {"i", -7}, {"u", 9u}, {"l", {1, 2}},
                     {"m", {{"k", 1}}}, {"tl", {"x", "y"}}};
  EXPECT_EQ(*optTextArg(call, "t"), "a");
  // The dereference matters: an optional that holds false is itself true.
  EXPECT_EQ(*optBoolArg(call, "b"), false);
  EXPECT_EQ(*optIntArg(call, "i"), -7);
  EXPECT_EQ(*optIntArg(call, "u"), 9);
  EXPECT_EQ(optListArg(call, "l")->size(), 2u);
  EXPECT_EQ((*optMapArg(call, "m"))["k"], 1);
  EXPECT_EQ(*optTextListArg(call, "tl"), (std::vector<std::string>{"x", "y"}));
}

TEST(CommandCall, FirstArgumentMustBeAMap) {
  const std::vector<std::pair<Json, const char*>> bad = {
      {Json::array(), "no arguments"},
      {Json::array({Json::array({1})}), "got list"},
      {Json::array({"text"}), "got text"},
      {Json::object(), "expected a list of arguments"},
  };
  for (const auto& [args, fragment] : bad) {
    try {
      commandCallMap(args);
      ADD_FAILURE() << args.dump();
    } catch (const CommandArgumentError& e) {
      EXPECT_NE(std::string(e.what()).find(fragment), std::string::npos) << e.what();
    }
  }
  // The second argument is ignored here, since the map is taken from the first one.
  Json call = commandCallMap(Json::array({{{"action", "a"}}, 2}));
  // The list and the map add two levels to the 510 of the content, which reaches the limit of 512
  // exactly.
  EXPECT_NO_THROW(commandCallMap(Json::array({{{"action", "a"}, {"content", test::deepObject(510)}}})));
  EXPECT_EQ(commandAction(call), "a");
  // A call without an action gives null instead of an exception, so the caller has to handle it.
  EXPECT_TRUE(commandAction(Json::object()).is_null());
}

// Arguments nested deeper than the limit fail before anything copies them.
TEST(CommandCall, ArgumentsNestedTooDeepFail) {
  // The depth is tried in the list itself, in the first argument's content and in a second
  // argument. In the last case the outer list lifts 512 levels to 513, just over the limit.
  std::vector<Json> deep;
  deep.push_back(test::deepArray(70000));
  Json content = {{"action", "updatePage"}};
  content["content"] = test::deepObject(70000);
  // Moved, not copied: copying a Json recurses through its levels, and 70000 of them could exhaust
  // the stack. The loop below takes references for the same reason.
  deep.push_back(test::callArgs(std::move(content)));
  Json second = test::callArgs({{"action", "a"}});
  second.push_back(test::deepArray(512));
  deep.push_back(std::move(second));
  for (const Json& args : deep) {
    try {
      commandCallMap(args);
      ADD_FAILURE() << "accepted";
    } catch (const CommandArgumentError& e) {
      EXPECT_STREQ(e.what(), "Invalid call: the arguments nest deeper than 512 levels");
    }
  }
}

TEST(TextForm, PrintsValuesAsThePageWould) {
  EXPECT_EQ(textForm(nullptr), "null");
  EXPECT_EQ(textForm("a b"), "a b");
  EXPECT_EQ(textForm(42), "42");
  EXPECT_EQ(textForm(1.0), "1.0");
  EXPECT_EQ(textForm(true), "true");
  // Texts inside a list are printed without quotes, so this form is not JSON.
  EXPECT_EQ(textForm(Json::array({"x", 1})), "[x, 1]");
}

TEST(TextHelpers, TrimAndLowerHandleUnicode) {
  EXPECT_EQ(trimText(" \t a b \n"), "a b");
  // The ideographic space U+3000 and the no-break space U+00A0 count as blanks as well.
  EXPECT_EQ(trimText("\u3000\u00a0x\u00a0"), "x");
  EXPECT_EQ(trimText("   "), "");
  EXPECT_EQ(trimText("\xe4\xb8\xad"), "\xe4\xb8\xad");  // a CJK letter is not blank
  EXPECT_EQ(lowerText("My FOOD"), "my food");
  EXPECT_EQ(lowerText("\xc3\x84pfel"), "\xc3\xa4pfel");  // Ä -> ä
  // The literal is split because A and B are hex digits and would otherwise extend the \xfe
  // escape.
  EXPECT_EQ(lowerText("\xff\xfe" "AB"), "\xff\xfe" "ab");    // invalid bytes pass through
}

TEST(TextHelpers, OverlongAndSurrogateFormsAreNoCharacters) {
  // Overlong forms of a blank, of letters and of digits must not pass for them.
  struct Case {
    const char* name;
    std::string text;
    std::string trimmed;
    std::string lowered;
  } cases[] = {
      {"overlong blank at the ends", "\xC0\xA0x\xC0\xA0", "\xC0\xA0x\xC0\xA0", "\xC0\xA0x\xC0\xA0"},
      {"overlong no-break space", "\xE0\x82\xA0y", "\xE0\x82\xA0y", "\xE0\x82\xA0y"},
      {"overlong 'A'", "\xC1\x81", "\xC1\x81", "\xC1\x81"},
      {"surrogate", "\xED\xA0\x80Q", "\xED\xA0\x80Q", "\xED\xA0\x80q"},
  };
  // Decoded without a check for overlong forms, C0 A0 would give 0x20, a blank, and C1 81 would
  // give 0x41, an 'A'. The bytes must stay as they are, while valid letters beside them are still
  // lowered, like the Q after the surrogate.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(trimText(c.text), c.trimmed);
    EXPECT_EQ(lowerText(c.text), c.lowered);
  }
  // "\xC0\xA0yes" is not " yes", and "\xC1\x94rue" is not "true".
  EXPECT_FALSE(toBool(Json("\xC0\xA0yes")));
  // The default decides here, which shows that the text is unrecognised and not read as false.
  EXPECT_TRUE(toBool(Json("\xC0\xA0yes"), true));
  EXPECT_FALSE(toBool(Json("\xC1\x94rue")));
}

}  // namespace
}  // namespace vellari
