/*
 * Checks the small record of a version and an update time that a sync target holds: reading it,
 * comparing two of them and choosing the next version. tryParse accepts text, bytes, decoded JSON
 * or an existing manifest. Field values are read leniently and fall back to defaults, but a value
 * that is no object is refused. Null gives no manifest instead of an error. Malformed JSON must
 * surface as parse_error, and a wrong kind of value or bad UTF-8 as invalid_argument.
 */
#include "models/sync_manifest.h"

#include "support/deep_json.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace vellari {
namespace {

SyncManifest::Bytes bytesOf(const std::string& s) { return SyncManifest::Bytes(s.begin(), s.end()); }

// Returns the message of an invalid_argument, or "no error" when parsing succeeds. A parse_error
// is not derived from invalid_argument, so it passes through and fails the calling test.
std::string formatErrorOf(const auto& value) {
  try {
    SyncManifest::tryParse(value);
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "no error";
}

TEST(SyncManifest, MapAndCompactText) {
  SyncManifest m(3, "2024-03-05 07:08:09");
  EXPECT_EQ(m.toMap().dump(), R"({"version":3,"updatedAt":"2024-03-05 07:08:09"})");
  EXPECT_EQ(m.toJson(), R"({"version":3,"updatedAt":"2024-03-05 07:08:09"})");
  EXPECT_EQ(SyncManifest::tryParse(m.toJson()), m);
  // The constructor raises a version below 1 to 1.
  EXPECT_EQ(SyncManifest(0, "").version(), 1);
}

// Integers and integer texts count as versions, including "+7". A leading space, the float 7.0, a
// value below 1 or twenty nines, which is past the 64-bit range, gives 1. updatedAt takes the text
// form of whatever it holds, with maps and lists printed without quotes, and null becomes empty.
TEST(SyncManifest, FromMapIsLenient) {
  struct Case {
    const char* map;
    std::int64_t version;
    const char* updatedAt;
  } cases[] = {
      {R"({"version":7,"updatedAt":"t"})", 7, "t"},
      {R"({"version":"7","updatedAt":5})", 7, "5"},
      {R"({"version":"+7"})", 7, ""},
      {R"({"version":"x7"})", 1, ""},
      {R"({"version":" 7"})", 1, ""},
      {R"({"version":7.0})", 1, ""},
      {R"({"version":0})", 1, ""},
      {R"({"version":-4})", 1, ""},
      {R"({"version":"-4"})", 1, ""},
      {R"({"version":null,"updatedAt":null})", 1, ""},
      {R"({"version":"99999999999999999999"})", 1, ""},
      {R"({"version":true,"updatedAt":true})", 1, "true"},
      {R"({"updatedAt":{"a":[1,"b"]}})", 1, "{a: [1, b]}"},
      {R"({"updatedAt":1.5})", 1, "1.5"},
      {"{}", 1, ""},
  };
  for (const auto& c : cases) {
    SyncManifest m = SyncManifest::fromMap(Json::parse(c.map));
    EXPECT_EQ(m.version(), c.version) << c.map;
    EXPECT_EQ(m.updatedAt(), c.updatedAt) << c.map;
  }
}

TEST(SyncManifest, TryParseByKindOfValue) {
  auto fromBytes = SyncManifest::tryParse(bytesOf(R"({"version":"7","updatedAt":5})"));
  ASSERT_TRUE(fromBytes);
  EXPECT_EQ(*fromBytes, SyncManifest(7, "5"));
  EXPECT_EQ(SyncManifest::tryParse(bytesOf(R"({"version":0})")), SyncManifest(1, ""));
  // A list of byte values reads like the bytes.
  EXPECT_EQ(SyncManifest::tryParse(Json(bytesOf(R"({"version":2})"))), SyncManifest(2, ""));
  EXPECT_EQ(SyncManifest::tryParse(Json::parse(R"({"version":4,"updatedAt":"u"})")), SyncManifest(4, "u"));
  EXPECT_EQ(SyncManifest::tryParse(Json("{\"version\":5}")), SyncManifest(5, ""));
  EXPECT_EQ(SyncManifest::tryParse(SyncManifest(6, "x")), SyncManifest(6, "x"));
  EXPECT_EQ(SyncManifest::tryParse(Json(nullptr)), std::nullopt);
  EXPECT_EQ(SyncManifest::tryParse(std::optional<SyncManifest::Bytes>()), std::nullopt);
  EXPECT_EQ(SyncManifest::tryParse(std::optional<std::string>("{}")), SyncManifest(1, ""));
}

TEST(SyncManifest, TryParseRejectsOtherValues) {
  // Text holding a list is not taken as a list of bytes. The error names the kind of the value
  // passed in, so it says String here; bytes are decoded to text first and say the same.
  EXPECT_EQ(formatErrorOf("[1,2]"), "unexpected sync manifest type: String");
  EXPECT_EQ(formatErrorOf(std::string("\"x\"")), "unexpected sync manifest type: String");
  EXPECT_EQ(formatErrorOf(bytesOf("3")), "unexpected sync manifest type: String");
  EXPECT_EQ(formatErrorOf(Json(3)), "unexpected sync manifest type: int");
  EXPECT_EQ(formatErrorOf(Json(true)), "unexpected sync manifest type: bool");
  EXPECT_EQ(formatErrorOf(Json::parse(R"(["a"])")), "unexpected sync manifest type: List<dynamic>");
  // Malformed UTF-8 (a lone continuation byte; an overlong "{") fails as such.
  EXPECT_NE(formatErrorOf(SyncManifest::Bytes{'{', 0x80, '}'}), "no error");
  // Decoded loosely, 0xC1 0xBB would give 1 * 64 + 59 = 123, which is "{"; the strict decoder has
  // to refuse the two-byte form.
  EXPECT_NE(formatErrorOf(SyncManifest::Bytes{0xC1, 0xBB}), "no error");
  // 300 does not fit in a byte, so the list cannot stand for bytes.
  EXPECT_NE(formatErrorOf(Json::parse("[123,300]")), "no error");
  EXPECT_THROW(SyncManifest::tryParse("{not json"), nlohmann::json::parse_error);
  EXPECT_THROW(SyncManifest::tryParse(bytesOf("")), nlohmann::json::parse_error);
}

// A manifest is the one plain file on a target, read by every device at the
// start of a run: any malformed one must fail with the reader's parse error.
TEST(SyncManifest, MalformedTextIsAlwaysTheParseError) {
  // 1e777 and -1e400 are beyond the range of a double. The JSON library normally reports that as
  // out_of_range, a sibling of parse_error, so a handler for parse_error alone would miss it.
  const std::string texts[] = {
      "1e777",
      R"({"version":1e777})",
      R"({"version":-1e400,"updatedAt":"t"})",
      test::deepArrayText(60000),
      R"({"version":)" + test::deepArrayText(60000) + "}",
  };
  for (const auto& text : texts) {
    // The message is cut to 40 characters because the nested texts are very long.
    EXPECT_THROW(SyncManifest::tryParse(text), nlohmann::json::parse_error) << text.substr(0, 40);
    EXPECT_THROW(SyncManifest::tryParse(bytesOf(text)), nlohmann::json::parse_error) << text.substr(0, 40);
  }
  // An already decoded value nested that deep is read without walking it.
  // (Both keys first: growing an object copies its members, deep ones too.)
  Json deep = Json::object({{"version", nullptr}, {"updatedAt", nullptr}});
  deep["version"] = test::deepArray(60000, 3);
  deep["updatedAt"] = test::deepObject(60000);
  auto m = SyncManifest::tryParse(deep);
  ASSERT_TRUE(m);
  // An array is no usable version, so the default applies.
  EXPECT_EQ(m->version(), 1);
}

TEST(SyncManifest, IsNewerThan) {
  SyncManifest a(4, "2024-01-01 00:00:00");
  SyncManifest b(4, "2024-01-01 00:00:00");
  EXPECT_FALSE(a.isNewerThan(b));
  EXPECT_FALSE(b.isNewerThan(a));
  // The version decides first: 5 with no time beats 4 with a time in 2099.
  EXPECT_TRUE(SyncManifest(5, "").isNewerThan(SyncManifest(4, "2099-01-01 00:00:00")));
  EXPECT_FALSE(SyncManifest(4, "2099-01-01 00:00:00").isNewerThan(SyncManifest(5, "")));
  // Equal versions compare the texts as they are, not as times.
  EXPECT_TRUE(SyncManifest(4, "2024-1-2").isNewerThan(SyncManifest(4, "2024-01-02")));
  EXPECT_TRUE(SyncManifest(4, "a").isNewerThan(SyncManifest(4, "")));
  // A manifest counts as newer than none at all.
  EXPECT_TRUE(a.isNewerThan(std::nullopt));
}

TEST(SyncManifest, NextVersion) {
  // Values below 1 count as 1. The result is one more than the larger version, plus the gap when
  // the second is ahead: for 3 and 5, 5 + 2 + 1 = 8; for 5 and 3, 5 + 1 = 6; for -7 and 2, 2 + 1 +
  // 1 = 4.
  const std::int64_t cases[][3] = {
      {3, 5, 8}, {5, 3, 6}, {4, 4, 5}, {1, 1, 2}, {0, -3, 2}, {1, 10, 20}, {-7, 2, 4},
  };
  for (const auto& c : cases) EXPECT_EQ(SyncManifest::nextVersion(c[0], c[1]), c[2]) << c[0] << "," << c[1];
  const auto big = std::numeric_limits<std::int64_t>::max();
  // The same sum would overflow here, so the result stays at the maximum.
  EXPECT_EQ(SyncManifest::nextVersion(1, big), big);
}

}  // namespace
}  // namespace vellari
