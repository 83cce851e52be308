#include "utils/jot/op.h"

#include "support/deep_json.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <set>
#include <string>

namespace vellari {
namespace {

Json merge(const char* base, const char* local, const char* server, bool serverNewer) {
  return composeJsonOperations(Json::parse(base), Json::parse(local), Json::parse(server), serverNewer);
}

TEST(ComposeJsonOperations, ChangesOfDifferentKeysBothSurvive) {
  for (bool serverNewer : {true, false}) {
    EXPECT_EQ(merge(R"({"title":"a","body":"x"})", R"({"title":"b","body":"x"})", R"({"title":"a","body":"y"})",
                    serverNewer),
              Json::parse(R"({"title":"b","body":"y"})"))
        << serverNewer;
  }
}

TEST(ComposeJsonOperations, TheNewerSideWinsAKeyBothChanged) {
  const char* base = R"({"title":"a","body":"x"})";
  EXPECT_EQ(merge(base, R"({"title":"b","body":"x"})", R"({"title":"c","body":"x"})", true)["title"], "c");
  EXPECT_EQ(merge(base, R"({"title":"b","body":"x"})", R"({"title":"c","body":"x"})", false)["title"], "b");
  // Both sides added one key: both additions run, the winner's last.
  EXPECT_EQ(merge("{}", R"({"n":"L"})", R"({"n":"S"})", false), Json::parse(R"({"n":"L"})"));
  EXPECT_EQ(merge("{}", R"({"n":"L"})", R"({"n":"S"})", true), Json::parse(R"({"n":"S"})"));
}

TEST(ComposeJsonOperations, EditsOfDifferentElementsOfAnUnchangedLengthArrayMerge) {
  const char* base = R"({"data":[{"id":"a","text":"A"},{"id":"b","text":"B"},{"id":"c","text":"C"}]})";
  const char* local = R"({"data":[{"id":"a","text":"A1"},{"id":"b","text":"B"},{"id":"c","text":"C"}]})";
  const char* server = R"({"data":[{"id":"a","text":"A"},{"id":"b","text":"B"},{"id":"c","text":"C2"}]})";
  for (bool serverNewer : {true, false}) {
    EXPECT_EQ(merge(base, local, server, serverNewer),
              Json::parse(R"({"data":[{"id":"a","text":"A1"},{"id":"b","text":"B"},{"id":"c","text":"C2"}]})"));
  }
}

// Position-by-position composition would lay the server's edit of "c" over
// whatever the local insertion moved to that position ("b"), giving a node
// with b's id and c's text: a hybrid of two nodes.
TEST(ComposeJsonOperations, FrontInsertionAndLaterEditGiveOneSidesArray) {
  const char* base = R"({"data":[{"id":"a","text":"A"},{"id":"b","text":"B"},{"id":"c","text":"C"}],"t":1})";
  const char* local =
      R"({"data":[{"id":"x","text":"X"},{"id":"a","text":"A"},{"id":"b","text":"B"},{"id":"c","text":"C"}],"t":1})";
  const char* server = R"({"data":[{"id":"a","text":"A"},{"id":"b","text":"B"},{"id":"c","text":"C2"}],"t":2})";
  Json serverWins = merge(base, local, server, true);
  EXPECT_EQ(serverWins["data"], Json::parse(server)["data"]);
  EXPECT_EQ(serverWins["t"], 2);
  Json localWins = merge(base, local, server, false);
  EXPECT_EQ(localWins["data"], Json::parse(local)["data"]);
  EXPECT_EQ(localWins["t"], 2);
}

// Position-by-position composition would shift the remaining nodes down and
// then apply the server's edit of the dropped last position to a copy that
// was never removed: "c" would appear twice.
TEST(ComposeJsonOperations, DeletionAndEditGiveOneSidesArray) {
  const char* base = R"({"data":[{"id":"a"},{"id":"b"},{"id":"c","text":"C"}]})";
  const char* local = R"({"data":[{"id":"b"},{"id":"c","text":"C"}]})";
  const char* server = R"({"data":[{"id":"a"},{"id":"b"},{"id":"c","text":"C2"}]})";
  EXPECT_EQ(merge(base, local, server, true), Json::parse(server));
  EXPECT_EQ(merge(base, local, server, false), Json::parse(local));
}

TEST(ComposeJsonOperations, StructureChangeInANestedArrayTakesOnlyThatArrayWhole) {
  const char* base = R"({"blocks":[{"id":"p","items":["a","b","c"]},{"id":"q","text":"Q"}]})";
  const char* local = R"({"blocks":[{"id":"p","items":["b","c"]},{"id":"q","text":"Q"}]})";
  const char* server = R"({"blocks":[{"id":"p","items":["a","b","C"]},{"id":"q","text":"Q2"}]})";
  EXPECT_EQ(merge(base, local, server, false),
            Json::parse(R"({"blocks":[{"id":"p","items":["b","c"]},{"id":"q","text":"Q2"}]})"));
  EXPECT_EQ(merge(base, local, server, true), Json::parse(server));
}

// An element whose kind changed is a REMOVE plus an ADD at its position;
// composed to the ADD alone it would be inserted beside the old element.
TEST(ComposeJsonOperations, ElementKindChangeIsOneReplacement) {
  const char* base = R"({"l":[1,2,3]})";
  const char* local = R"({"l":[1,2,30]})";
  const char* server = R"({"l":[1,{"x":1},3]})";
  for (bool serverNewer : {true, false}) {
    EXPECT_EQ(merge(base, local, server, serverNewer), Json::parse(R"({"l":[1,{"x":1},30]})")) << serverNewer;
  }
  // Both sides changed the kind of one element: the winner's new element.
  EXPECT_EQ(merge(base, R"({"l":[1,"L",3]})", server, true), Json::parse(server));
  EXPECT_EQ(merge(base, R"({"l":[1,"L",3]})", server, false), Json::parse(R"({"l":[1,"L",3]})"));
  // The other side edited the element whose kind changed.
  EXPECT_EQ(merge(R"({"l":[{"a":1}]})", R"({"l":[{"a":2}]})", R"({"l":["s"]})", true), Json::parse(R"({"l":["s"]})"));
  EXPECT_EQ(merge(R"({"l":[{"a":1}]})", R"({"l":[{"a":2}]})", R"({"l":["s"]})", false),
            Json::parse(R"({"l":[{"a":2}]})"));
}

TEST(ComposeJsonOperations, NestedArrayChangesLandWhereTheyBelong) {
  // Only one side touches the inner arrays; the other edits elsewhere.
  const char* base = R"({"rows":[[1,2,3],[4,5]],"t":"a"})";
  const char* local = R"({"rows":[[1,3],[4,0,5]],"t":"a"})";
  const char* server = R"({"rows":[[1,2,3],[4,5]],"t":"b"})";
  EXPECT_EQ(merge(base, local, server, true), Json::parse(R"({"rows":[[1,3],[4,0,5]],"t":"b"})"));
}

// With one side unchanged the merge must give the other side exactly, and a
// side changed into itself merges with the other side to that other side.
TEST(ComposeJsonOperations, RandomOneSidedMergesGiveTheChangedSide) {
  std::mt19937 rng(7u);
  auto below = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
  std::function<Json(int)> tree = [&](int depth) -> Json {
    int pick = depth <= 0 ? 0 : below(4);
    if (pick == 0) return below(3) == 0 ? Json(below(9)) : Json(std::string(1, static_cast<char>('a' + below(5))));
    if (pick == 1) return nullptr;
    Json v = pick == 2 ? Json::array() : Json::object();
    for (int i = below(5); i > 0; --i) {
      if (v.is_array()) v.push_back(tree(depth - 1));
      else v[std::string(1, static_cast<char>('k' + below(5)))] = tree(depth - 1);
    }
    return v;
  };
  for (int i = 0; i < 200; ++i) {
    Json base = Json::object({{"a", tree(4)}, {"b", tree(4)}});
    Json changed = Json::object({{"a", tree(4)}, {"b", base["b"]}});
    for (bool serverNewer : {true, false}) {
      ASSERT_EQ(nlohmann::json(composeJsonOperations(base, changed, base, serverNewer)), nlohmann::json(changed));
      ASSERT_EQ(nlohmann::json(composeJsonOperations(base, base, changed, serverNewer)), nlohmann::json(changed));
    }
    // Disjoint edits: one side changes "a", the other "b".
    Json other = Json::object({{"a", base["a"]}, {"b", tree(4)}});
    Json both = Json::object({{"a", changed["a"]}, {"b", other["b"]}});
    ASSERT_EQ(nlohmann::json(composeJsonOperations(base, changed, other, below(2) == 1)), nlohmann::json(both));
  }
}

// Content from a target can nest far deeper than the comparison may recurse:
// the merge refuses it before touching anything, whichever side holds it.
TEST(ComposeJsonOperations, ContentNestedTooDeepIsRefusedBeforeTheMerge) {
  struct Case {
    int base, local, server;
    const char* cause;
  };
  const Case cases[] = {
      {1, 20000, 1, "the local side nests deeper than 512 levels"},
      {1, 1, 20000, "the server side nests deeper than 512 levels"},
      {20000, 20000, 20000, "the base nests deeper than 512 levels"},
      {1, 513, 1, "the local side nests deeper than 512 levels"},
  };
  for (const auto& c : cases) {
    Json local = test::deepObject(c.local, "doc");
    Json server = test::deepObject(c.server, "doc", 2);
    try {
      composeJsonOperations(test::deepObject(c.base, "doc", 0), local, server, true);
      ADD_FAILURE() << "merged " << c.cause;
    } catch (const AppException& e) {
      EXPECT_EQ(e.code(), kContentTooDeepCode);
      EXPECT_EQ(e.data().value()["cause"], c.cause);
      EXPECT_NE(e.errorMessage().find("both copies are kept"), std::string::npos);
    }
  }
  // Up to the limit the merge works as usual.
  Json merged = composeJsonOperations(test::deepObject(511, "doc", 0), test::deepObject(511, "doc", 1),
                                      test::deepObject(511, "doc", 0), true);
  EXPECT_EQ(merged, test::deepObject(511, "doc", 1));
}

TEST(JsonDiff, ValuesNestedTooDeepAreRefused) {
  Json deep = test::deepArray(30000, 1);
  Json other = test::deepArray(30000, 2);
  EXPECT_THROW(diff(deep, other), AppException);
  EXPECT_THROW(diff(Json::object(), other), AppException);
  EXPECT_THROW(requireComparableNesting(deep, "x"), AppException);
  EXPECT_NO_THROW(requireComparableNesting(test::deepArray(512), "x"));
  EXPECT_EQ(diff(test::deepArray(400, 1), test::deepArray(400, 1)).size(), 0u);
}

}  // namespace
}  // namespace vellari
