/*
 * Checks how a list of id and time pairs, with a version, is written to JSON text and read back.
 * The tests build states in memory, pass them through toJson and fromJson, and compare with ==, so
 * equality has to hold for the round trips to mean anything. Reading fails in two ways: text that
 * is not JSON throws the parser's error, while valid JSON of the wrong shape throws
 * MapperException.
 */
#include "models/snapshot_model.h"

#include <gtest/gtest.h>

#include <unordered_set>

namespace vellari {
namespace {

TEST(SnapshotModel, JsonFormRoundTrips) {
  SnapshotStateModel state{{{"p1", "2024-03-05 07:08:09"}, {"p0", "2024-03-05 07:08:10"}}, "1"};
  const char* text =
      R"({"snapshots":[{"id":"p1","utime":"2024-03-05 07:08:09"},{"id":"p0","utime":"2024-03-05 07:08:10"}],"version":"1"})";
  EXPECT_EQ(state.toJson(), text);
  EXPECT_EQ(SnapshotStateModel::fromJson(text), state);
  // Keys are read in either order but written with id first.
  EXPECT_EQ(SnapshotModel::fromJson(R"({"utime":"u","id":"i"})").toJson(), R"({"id":"i","utime":"u"})");
  EXPECT_EQ(state.snapshots[0].toString(), "SnapshotModel(id: p1, utime: 2024-03-05 07:08:09)");
}

// The text is the JSON writer's text of toMap, whatever the texts hold
// (quotes, backslashes, control characters, DEL, non-ASCII), and text the
// writer refuses (not UTF-8) is refused the same way.
TEST(SnapshotModel, JsonTextIsTheWritersTextOfTheMap) {
  const std::string texts[] = {"",       "plain",       "quote\"d",          "back\\slash", "line\nbreak\t\r\b\f",
                               "\x01\x1f", "del\x7f",    "caf\xc3\xa9 \xe2\x82\xac", "/slash",      "a very long id past the short form"};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    // Puts the text in an id, a utime and the version, so escaping is checked in each of these
    // positions.
    SnapshotStateModel state{{{text, "u"}, {"i", text}}, text};
    EXPECT_EQ(state.toJson(), state.toMap().dump());
    EXPECT_EQ(SnapshotStateModel::fromJson(state.toJson()), state);
  }
  SnapshotStateModel invalid{{{"bad\xff", "u"}}, "1"};
  EXPECT_THROW(invalid.toMap().dump(), Json::type_error);
  EXPECT_THROW(invalid.toJson(), Json::type_error);
}

TEST(SnapshotModel, VersionIsOptional) {
  // A missing or null version reads as "1", but a number is refused in the cases below; snapshots
  // has no such default.
  EXPECT_EQ(SnapshotStateModel::fromJson(R"({"snapshots":[]})").version, "1");
  EXPECT_EQ(SnapshotStateModel::fromJson(R"({"snapshots":[],"version":null})").version, "1");
  EXPECT_EQ(SnapshotStateModel::fromJson(R"({"snapshots":[],"version":"2"})").version, "2");
  EXPECT_EQ(SnapshotStateModel().toJson(), R"({"snapshots":[],"version":"1"})");
}

TEST(SnapshotModel, MissingOrWrongKeysAreDecodingErrors) {
  const char* stateCases[] = {
      "{}",
      R"({"version":"1"})",
      R"({"snapshots":null})",
      R"({"snapshots":{}})",
      R"({"snapshots":[],"version":1})",
      R"({"snapshots":[{"id":"a"}]})",
      R"({"snapshots":[{"id":"a","utime":5}]})",
      R"({"snapshots":["a"]})",
      "[]",
  };
  for (const char* c : stateCases) EXPECT_THROW(SnapshotStateModel::fromJson(c), MapperException) << c;
  try {
    SnapshotModel::fromJson(R"({"id":"a"})");
    // Reached when nothing was thrown; another exception type would leave the try block and fail
    // the test too.
    FAIL();
  } catch (const MapperException& e) {
    // The message names the type, then the field, then the reason.
    EXPECT_STREQ(e.what(), "Failed to decode (SnapshotModel).utime: Parameter utime is missing.");
  }
  EXPECT_THROW(SnapshotModel::fromJson("{"), nlohmann::json::parse_error);
}

TEST(SnapshotModel, EqualityAndHash) {
  SnapshotModel a{"a", "t"};
  EXPECT_EQ(a, (SnapshotModel{"a", "t"}));
  EXPECT_NE(a, (SnapshotModel{"a", "u"}));
  std::unordered_set<SnapshotModel> set{a, {"a", "t"}, {"b", "t"}};
  EXPECT_EQ(set.size(), 2u);
  SnapshotStateModel s1{{a}, "1"}, s2{{a}, "1"}, s3{{a}, "2"};
  EXPECT_EQ(s1, s2);
  // Equal states must share a hash. The unequal pair is not compared by hash, since different
  // values may collide.
  EXPECT_EQ(s1.hashCode(), s2.hashCode());
  EXPECT_NE(s1, s3);
}

}  // namespace
}  // namespace vellari
