#include "utils/json_text.h"
#include "utils/json_runs.h"

#include "support/deep_json.h"
#include "utils/exception.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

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

// Same kind and same value all the way down: Json's == calls 1 and 1u and 1.0
// equal, the readers must not differ even there.
void expectIdentical(const Json& a, const Json& b, const std::string& where) {
  ASSERT_EQ(a.type(), b.type()) << where;
  if (a.is_object()) {
    ASSERT_EQ(a.size(), b.size()) << where;
    auto ib = b.begin();
    for (auto ia = a.begin(); ia != a.end(); ++ia, ++ib) {
      ASSERT_EQ(ia.key(), ib.key()) << where;
      expectIdentical(ia.value(), ib.value(), where + "." + ia.key());
    }
  } else if (a.is_array()) {
    ASSERT_EQ(a.size(), b.size()) << where;
    for (std::size_t i = 0; i < a.size(); ++i) expectIdentical(a[i], b[i], where + "[" + std::to_string(i) + "]");
  } else {
    ASSERT_EQ(a.dump(), b.dump()) << where;
  }
}

// What Json::parse gives for `text`: its value, or its error's message.
std::pair<Json, std::string> libraryReading(const std::string& text) {
  try {
    return {Json::parse(text), ""};
  } catch (const std::exception& e) {
    return {Json(), e.what()};
  }
}

// jsonObjectMemberText against reading the whole text with the library.
void expectMemberLikeTheLibrary(const std::string& text, const std::string& key) {
  auto [whole, error] = libraryReading(text);
  auto got = jsonObjectMemberText(text, key);
  if (!error.empty() || !whole.is_object()) {
    EXPECT_FALSE(got) << "a member of what is no object: " << text;
    return;
  }
  ASSERT_TRUE(got) << text;
  Json expected = Json::object();
  if (auto m = whole.find(key); m != whole.end()) expected[key] = *m;
  expectIdentical(Json::parse(*got), expected, text + " member " + key);
}

void expectReadLikeTheLibrary(const std::string& text) {
  for (const char* key : {"titleConfig", "a", "k1"}) expectMemberLikeTheLibrary(text, key);
  auto [expected, error] = libraryReading(text);
  try {
    Json got = parseJson(text);
    EXPECT_EQ(error, "") << "accepted what the library refuses: " << text;
    expectIdentical(got, expected, text);
  } catch (const Json::exception& e) {
    EXPECT_EQ(e.what(), error) << text;
  }
}

TEST(ParseJson, ReadsEveryTextAsTheLibraryDoes) {
  const char* texts[] = {
      R"({"titleConfig":{"title":"Page","title_icon":""},"data":[{"type":"p","children":[{"text":"a b"}]}]})",
      " \t\r\n{ \"a\" : [ 1 , -2 , 0 , -0 , true , false , null ] } \n",
      // Numbers of every kind the library tells apart, and its limits.
      "[1.5, -0.0, 1e3, 1E-3, 2.5e+10, 123456789012345678, 1234567890123456789, 18446744073709551615,"
      " 18446744073709551616, -9223372036854775808, -9223372036854775809, 1e-400]",
      "1e777", "01", "-", "1.", ".5", "+1", "1e", "-01", "[1,]", "{\"a\":1,}", "[01]", "00",
      // Repeated keys: first place, last value.
      R"({"a":1,"b":2,"a":{"x":[3]}})",
      R"({"titleConfig":{"title":"one"},"data":[{"titleConfig":0}],"titleConfig":{"title":"two"}})",
      R"({"title\u0043onfig":{"title":"escaped key"},"n":[1.5e300,-0.25,12345678901234567890]})",
      R"({"titleConfig":1e400})", R"({"titleConfig":{"t":1},"x":1e400})", R"({"a":-})", R"({"a":01})",
      // Escapes, surrogate pairs, NUL, and the faults around them.
      R"(["\"\\\/\b\f\n\r\t", "\u0041\u00e9\u4e2d\ud83d\ude00", "\u0000x", "\uD83D\uDE00"])",
      R"(["\ud83d"])", R"(["\ude00"])", R"(["\ud83d\u0041"])", R"(["\u12"])", R"(["\x"])", R"(["\uZZZZ"])",
      // UTF-8: valid sequences of every length, and the invalid kinds.
      "[\"a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80z\"]", "[\"\xC0\xAF\"]", "[\"\xED\xA0\x80\"]", "[\"\xF4\x90\x80\x80\"]",
      "[\"\xE4\xB8\"]", "[\"\x80\"]", "[\"\xFF\"]",
      // Control characters, a byte order mark, comments, trailing text.
      "[\"a\x01\"]", "[\"tab\there\"]", "\xEF\xBB\xBF{\"a\":1}", "{\"a\":1} // c", "{\"a\":1} x", "{} {}",
      "", " ", "{", "[", "\"open", "{\"a\"}", "{\"a\":}", "{1:2}", "tru", "nul", "falsey", "[true false]",
      "{\"a\":1 \"b\":2}", "[1 2]", "\"\"", "{}", "[]", "[[[[[]]]]]", "{\"\":{\"\":[]}}",
  };
  for (const char* t : texts) expectReadLikeTheLibrary(t);
  // Nesting beyond the fast reader's depth goes to the library.
  expectReadLikeTheLibrary(std::string(300, '[') + std::string(300, ']'));
  expectReadLikeTheLibrary(std::string(300, '[') + std::string(299, ']'));
  // NUL bytes inside and outside strings.
  expectReadLikeTheLibrary(std::string("[\"a\0b\"]", 7));
  expectReadLikeTheLibrary(std::string("[1]\0", 4));
}

// Random documents (long texts, numbers, escapes, multi-byte characters),
// whole and cut or altered at a random byte.
TEST(ParseJson, ReadsRandomTextsAsTheLibraryDoes) {
  std::mt19937 rng(7);
  const char* pieces[] = {"word ", "\\n", "\\u00e9", "\\ud83d\\ude00", "\xC3\xA9", "\xE4\xB8\xAD",
                          "\xF0\x9F\x98\x80", "\\\"", "\\\\", " ", "\\t", "\\/"};
  std::function<std::string(int)> value = [&](int depth) -> std::string {
    switch (rng() % (depth > 4 ? 4 : 6)) {
      case 0: {
        std::string s = "\"";
        int n = static_cast<int>(rng() % 40);
        for (int i = 0; i < n; ++i) s += pieces[rng() % std::size(pieces)];
        return s + "\"";
      }
      case 1: {
        static const char* numbers[] = {"0", "7", "-3", "42", "1.25", "-0.5e3", "99999999999999999999", "12e-2"};
        return numbers[rng() % std::size(numbers)];
      }
      case 2: return (rng() % 2) ? "true" : "null";
      case 3: return "\"k\"";
      case 4: {
        std::string s = "[";
        int n = static_cast<int>(rng() % 5);
        for (int i = 0; i < n; ++i) s += (i ? ", " : "") + value(depth + 1);
        return s + "]";
      }
      default: {
        std::string s = "{";
        int n = static_cast<int>(rng() % 5);
        for (int i = 0; i < n; ++i) s += std::string(i ? "," : "") + "\"k" + std::to_string(rng() % 4) + "\":" + value(depth + 1);
        return s + "}";
      }
    }
  };
  for (int i = 0; i < 400; ++i) {
    std::string text = value(0);
    expectReadLikeTheLibrary(text);
    expectMemberLikeTheLibrary("{\"k1\":" + text + ", \"k2\": [" + text + "]}", "k1");
    if (text.empty()) continue;
    std::size_t at = rng() % text.size();
    expectReadLikeTheLibrary(text.substr(0, at));
    std::string altered = text;
    altered[at] = "\"\\{}[],:0a\x01\x80 "[rng() % 14];
    expectReadLikeTheLibrary(altered);
  }
}

// parseJsonText against the library's reader: the same value in the same
// order, or the same error.
void expectTextReadLikeTheLibrary(const std::string& text) {
  auto [expected, error] = libraryReading(text);
  const std::string shown = text.substr(0, 300);
  try {
    Json got = parseJsonText(text);
    EXPECT_EQ(error, "") << "accepted what the library refuses: " << shown;
    expectIdentical(got, expected, shown);
  } catch (const Json::exception& e) {
    EXPECT_EQ(e.what(), error) << shown;
  }
}

// Objects of many members, whose names parseJsonText looks up in an index
// once an object has a few: repeated names on either side of that point,
// in nested objects, and texts cut or altered at a random byte.
TEST(ParseJsonText, ReadsObjectsOfManyMembersAsTheLibraryDoes) {
  auto object = [](std::size_t n, const std::vector<std::pair<std::size_t, std::string>>& repeats) {
    std::string s = "{";
    for (std::size_t i = 0; i < n; ++i) s += (i ? "," : "") + ("\"k" + std::to_string(i) + "\":" + std::to_string(i));
    for (const auto& [i, value] : repeats) s += (n ? "," : "") + ("\"k" + std::to_string(i) + "\":" + value);
    return s + "}";
  };
  std::vector<std::string> texts;
  for (std::size_t n : {0, 1, 15, 16, 17, 40, 3000}) {
    texts.push_back(object(n, {}));
    if (n == 0) continue;
    texts.push_back(object(n, {{0, "\"first again\""}, {n - 1, "[1,{\"x\":2}]"}, {n / 2, "{\"y\":null}"}, {0, "7"}}));
    // A repeat of a name met before the index exists, the index made later.
    texts.push_back("{\"k0\":1,\"k0\":2," + object(n, {{0, "3"}}).substr(1));
    texts.push_back("[" + object(n, {{n - 1, "\"last\""}}) + ",{\"in\":" + object(n, {{1, "true"}}) + "}]");
  }
  std::mt19937 rng(13);
  for (int i = 0; i < 200; ++i) {
    // Names from a small set, so that most objects repeat some.
    std::string s = "{";
    int n = static_cast<int>(rng() % 60);
    for (int m = 0; m < n; ++m) {
      std::string value = std::to_string(rng() % 100);
      if (rng() % 5 == 0) value = "{\"n" + std::to_string(rng() % 3) + "\":" + value + ",\"n1\":[" + value + "]}";
      s += (m ? "," : "") + ("\"name" + std::to_string(rng() % 24) + "\":" + value);
    }
    texts.push_back(s + "}");
  }
  for (const std::string& text : texts) {
    expectTextReadLikeTheLibrary(text);
    std::size_t at = rng() % text.size();
    expectTextReadLikeTheLibrary(text.substr(0, at));
    std::string altered = text;
    altered[at] = "\"\\{}[],:0a\x01\x80 "[rng() % 14];
    expectTextReadLikeTheLibrary(altered);
  }
  const char* others[] = {R"({"b":1,"a":[true,null,"x",2.5]})", "[]", "\"text\"", "-12", "1e300", "", "{\"a\":",
                          "{\"a\":1} x", "\xEF\xBB\xBF{\"a\":1}", "[\"\xff\"]", "{\"a\":1,}", R"({"a":"\ud83d"})"};
  for (const char* text : others) expectTextReadLikeTheLibrary(text);
}

// Strings are scanned many bytes at a time: a special byte (a quote, an
// escape, a control character, a multi-byte or invalid byte) at every place
// of strings around the width of one scan, and objects and arrays of many
// members, repeated keys among them.
TEST(ParseJson, ReadsSpecialBytesAtEveryPlaceOfAString) {
  const std::string specials[] = {"\"", "\\n", "\\u00e9", "\x01", "\xC3\xA9", "\xE4\xB8\xAD", "\x80", "\xC3", "\\"};
  for (std::size_t length = 0; length <= 34; ++length) {
    for (std::size_t at = 0; at <= length; ++at) {
      for (const auto& special : specials) {
        std::string body = std::string(at, 'a') + special + std::string(length - at, 'b');
        expectReadLikeTheLibrary("[\"" + body + "\"]");
        expectReadLikeTheLibrary("{\"" + body + "\":1}");
      }
    }
  }
  std::string many = "{";
  std::string list = "[";
  for (int i = 0; i < 300; ++i) {
    many += (i ? "," : "") + std::string("\"k") + std::to_string(i % 120) + "\":[" + std::to_string(i) + ",{\"x\":\"" +
            std::string(static_cast<std::size_t>(i % 37), 'y') + "\"}]";
    list += (i ? "," : "") + std::to_string(i);
  }
  expectReadLikeTheLibrary(many + "}");
  expectReadLikeTheLibrary(list + "]");
  expectReadLikeTheLibrary("[" + many + "}," + list + "]]");
  // A fault deep inside leaves nothing of the partly read members behind.
  expectReadLikeTheLibrary("[" + many + "}," + list + ",]]");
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
