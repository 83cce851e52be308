#include "utils/json_text.h"

#include "support/deep_json.h"
#include "utils/exception.h"

#include <gtest/gtest.h>

namespace vellari {
namespace {

std::string parseErrorOf(const std::string& text) {
  try {
    parseJsonText(text);
  } catch (const Json::parse_error& e) {
    return e.what();
  } catch (const std::exception& e) {
    return std::string("other error: ") + e.what();
  }
  return "no error";
}

TEST(ParseJsonText, ReadsWhatTheReaderReads) {
  const char* texts[] = {R"({"b":1,"a":[true,null,"x",2.5]})", "[]", "\"text\"", "-12", "1e300"};
  for (const char* t : texts) EXPECT_EQ(parseJsonText(t), Json::parse(t)) << t;
  EXPECT_EQ(parseJsonText(std::vector<std::uint8_t>{'[', '1', ']'}), Json::array({1}));
  // Key order is kept.
  EXPECT_EQ(parseJsonText(R"({"b":1,"a":2})").begin().key(), "b");
  EXPECT_EQ(parseJsonText(test::deepArrayText(kJsonNestingLimit)), test::deepArray(kJsonNestingLimit - 1, Json::array()));
  // Brackets inside a string literal open no level.
  std::string brackets = "{\"a\":\"\\\"" + std::string(600, '[') + "\"}";
  EXPECT_EQ(parseJsonText(brackets), Json::parse(brackets));
}

TEST(ParseJsonText, EveryMalformedTextIsAParseError) {
  struct Case {
    std::string text;
    std::string contains;
  };
  const Case cases[] = {
      {test::deepArrayText(kJsonNestingLimit + 1), "nesting deeper than 512 levels"},
      {test::deepArrayText(100000), "nesting deeper than 512 levels"},
      {std::string(60000, '[') , "nesting deeper than 512 levels"},
      {std::string("{\"a\":") + test::deepArrayText(kJsonNestingLimit) + "}", "nesting deeper than 512 levels"},
      {"1e777", "number overflow parsing '1e777'"},
      {"[-1e999]", "number overflow"},
      {"{\"a\":", "parse error"},
      // A syntax error before the deep part is reported as what it is.
      {"[1,]" + test::deepArrayText(kJsonNestingLimit + 1), "syntax error"},
      {"\"\xff\"", "parse error"},
      {"", "parse error"},
  };
  for (const auto& c : cases) {
    std::string what = parseErrorOf(c.text);
    EXPECT_NE(what.find("[json.exception.parse_error."), std::string::npos) << what;
    EXPECT_NE(what.find(c.contains), std::string::npos) << what;
  }
}

TEST(JsonNestsDeeperThan, CountsArraysAndObjects) {
  EXPECT_FALSE(jsonNestsDeeperThan(Json(1), 0));
  EXPECT_TRUE(jsonNestsDeeperThan(Json::array(), 0));
  EXPECT_FALSE(jsonNestsDeeperThan(Json::array(), 1));
  EXPECT_FALSE(jsonNestsDeeperThan(test::deepObject(512)));
  EXPECT_TRUE(jsonNestsDeeperThan(test::deepObject(513)));
  Json wide = Json::array({1, Json::object({{"a", test::deepArray(511)}}), 3});
  EXPECT_TRUE(jsonNestsDeeperThan(wide));
  EXPECT_FALSE(jsonNestsDeeperThan(wide, 513));
  EXPECT_TRUE(jsonNestsDeeperThan(test::deepArray(200000)));
}

TEST(JsonTextNestsDeeperThan, BracketsInsideStringsOpenNoLevel) {
  struct Case {
    std::string text;
    int limit;
    bool deeper;
  };
  const Case cases[] = {
      {"[[1]]", 2, false},
      {"[[[1]]]", 2, true},
      {R"(["[[[", "{{{"])", 1, false},
      // An escaped quote does not end the string; an escaped backslash does
      // not escape the quote after it.
      {R"(["a\"[[["])", 1, false},
      {R"(["a\\"[[1]]])", 1, true},
      {R"(["a\\\"[["])", 1, false},
      {R"(["\\",[[1]]])", 2, true},
      {R"({"k":"v"}{"k":"v"})", 1, false},
      {R"("\)", 0, false},
      {R"(["[[[)", 1, false},
      {R"(""[[)", 1, true},
      {"", 0, false},
  };
  for (const auto& c : cases) EXPECT_EQ(jsonTextNestsDeeperThan(c.text, c.limit), c.deeper) << c.text;
}

TEST(MapToDisplayString, StopsAtTheNestingLimit) {
  EXPECT_EQ(mapToDisplayString(test::deepArray(3, 1)), "[[[1]]]");
  std::string shown = mapToDisplayString(test::deepArray(200000, 1));
  EXPECT_EQ(shown, std::string(512, '[') + "..." + std::string(512, ']'));
  Json data = Json::object();
  data["version"] = test::deepObject(100000);
  AppException e("sync_remote_file_corrupted", std::nullopt, std::move(data));
  EXPECT_NE(e.toString().find("{version: {a: {a: "), std::string::npos);
}

}  // namespace
}  // namespace vellari
