/*
 * Pins how a channel's response body becomes a ChannelFile. No body gives the empty alternative,
 * the bytes and stream kinds give the raw bytes, and the plain kind gives the text undecoded. The
 * json kind and no kind decode only text that looks like JSON, and fall back to the text itself.
 */
#include "services/sync/core/server/channels/response_kind.h"

#include "support/deep_json.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace vellari {
namespace {

TEST(ParseObjectResponseTest, EachKindOfContent) {
  using K = ChannelResponseType;
  struct Case {
    std::optional<std::string> body;
    std::optional<K> kind;
    ChannelFile expected;
  };
  // Quoted text, arrays, objects and true are decoded, with spaces around them allowed. [1e999] is
  // beyond the range of a double, so it stays a text.
  const Case cases[] = {
      {std::nullopt, K::bytes, std::monostate{}},
      {std::nullopt, std::nullopt, std::monostate{}},
      {"1", K::bytes, Bytes{0x31}},
      {std::string("\xff\x00", 2), K::stream, Bytes{0xff, 0x00}},
      {"{\"a\":1}", K::plain, Json("{\"a\":1}")},
      {"1\n", K::plain, Json("1\n")},
      {"[1,2]", K::json, Json::array({1, 2})},
      {"  {\"a\": true} ", std::nullopt, Json{{"a", true}}},
      {"\"quoted\"", K::json, Json("quoted")},
      {"true", std::nullopt, Json(true)},
      // A JSON-looking text that does not decode is the text.
      {"{not json", K::json, Json("{not json")},
      {test::deepArrayText(60000), K::json, Json(test::deepArrayText(60000))},
      {"[1e999]", std::nullopt, Json("[1e999]")},
      // Only texts that look like JSON are decoded: 123 stays a text.
      {"123", K::json, Json("123")},
      {"hello", std::nullopt, Json("hello")},
      {"", K::json, Json("")},
  };
  for (const auto& c : cases) {
    ChannelFile got = parseObjectResponse(c.body, c.kind);
    EXPECT_EQ(got, c.expected) << c.body.value_or("<none>");
  }
}

TEST(ParseObjectResponseTest, MalformedUtf8IsAFormatErrorOnlyWhenTextIsAsked) {
  // C0 AF is a two-byte form of the slash, which UTF-8 allows only as the single byte 2F.
  const std::string overlong("\xc0\xaf", 2);
  for (auto kind : {std::optional<ChannelResponseType>(ChannelResponseType::plain),
                    std::optional<ChannelResponseType>(ChannelResponseType::json), std::optional<ChannelResponseType>()})
    EXPECT_THROW(parseObjectResponse(overlong, kind), std::invalid_argument);
  // Asked for as bytes, the content is not checked as text.
  EXPECT_EQ(parseObjectResponse(overlong, ChannelResponseType::bytes), ChannelFile(Bytes{0xc0, 0xaf}));
}

}  // namespace
}  // namespace vellari
