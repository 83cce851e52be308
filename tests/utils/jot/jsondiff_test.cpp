/*
 * Checks the three operations on JSON change lists: diff builds a list from two values,
 * applyChangeset plays it onto a value in place, and composeChanges merges two lists made from the
 * same base. Fixed tables pin the exact lists and the edge cases of applying them, and a seeded
 * generator then tests the round trip on many random trees. Changes form a tree: a branch holds
 * nested changes, and its embedded key marks that the children are array positions.
 */
#include "utils/jot/jsondiff.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace vellari {
namespace {

// Lets a whole list be compared as one dump, so a failure prints both lists in full.
Json changesJson(const std::vector<IChange>& changes) {
  Json out = Json::array();
  for (const auto& c : changes) out.push_back(c.toJson());
  return out;
}

// Builds a change without nested changes, old value or embedded key, the form used for single
// additions, removals and updates.
IChange leaf(Operation type, std::string key, Json value = nullptr) {
  IChange c;
  c.type = type;
  c.key = std::move(key);
  c.value = std::move(value);
  return c;
}

// All values are JSON text, parsed when the case runs, so a bare number or array can also stand as
// a root.
struct DiffCase {
  const char* name;
  const char* oldValue;
  const char* newValue;
  const char* changes;
};

// Expected change lists in their JSON form; the dump comparison also pins
// the key order of that form.
const DiffCase kDiffCases[] = {
    {"leaf", R"({"a":1})", R"({"a":2})", R"([{"type":"UPDATE","key":"a","value":2,"oldValue":1}])"},
    {"nestedObject", R"({"a":{"b":1}})", R"({"a":{"b":2}})",
     R"([{"type":"UPDATE","key":"a","changes":[{"type":"UPDATE","key":"b","value":2,"oldValue":1}]}])"},
    {"toNull", R"({"a":"x"})", R"({"a":null})",
     R"([{"type":"REMOVE","key":"a","value":"x"},{"type":"ADD","key":"a"}])"},
    {"fromNull", R"({"a":null})", R"({"a":"x"})",
     R"([{"type":"REMOVE","key":"a"},{"type":"ADD","key":"a","value":"x"}])"},
    {"numbersByValue", R"({"a":1})", R"({"a":1.0})", "[]"},
    {"kindChange", R"({"a":1})", R"({"a":"1"})",
     R"([{"type":"REMOVE","key":"a","value":1},{"type":"ADD","key":"a","value":"1"}])"},
    {"arrayShrinks", R"({"l":[1,2,3]})", R"({"l":[1,5]})",
     R"([{"type":"UPDATE","key":"l","embeddedKey":"$index","changes":[{"type":"UPDATE","key":"1","value":5,"oldValue":2},{"type":"REMOVE","key":"2","value":3}]}])"},
    {"arrayGrows", R"({"l":["a","c"]})", R"({"l":["a","b","c"]})",
     R"([{"type":"UPDATE","key":"l","embeddedKey":"$index","changes":[{"type":"UPDATE","key":"1","value":"b","oldValue":"c"},{"type":"ADD","key":"2","value":"c"}]}])"},
    {"keyOrder", R"({"x":1,"y":2})", R"({"z":3,"y":2})",
     R"([{"type":"ADD","key":"z","value":3},{"type":"REMOVE","key":"x","value":1}])"},
    {"nullKeyIsPresent", R"({"a":null})", R"({"a":null})", "[]"},
    {"rootPrimitive", "1", "2", R"([{"type":"UPDATE","key":"$root","value":2,"oldValue":1}])"},
    {"rootArray", "[1]", "[2]",
     R"([{"type":"UPDATE","key":"$root","embeddedKey":"$index","changes":[{"type":"UPDATE","key":"0","value":2,"oldValue":1}]}])"},
    {"rootKinds", "{}", "[]", R"([{"type":"REMOVE","key":"$root","value":{}},{"type":"ADD","key":"$root","value":[]}])"},
};

TEST(JsonDiff, ChangeListsAndTheirJsonForm) {
  for (const auto& c : kDiffCases) {
    SCOPED_TRACE(c.name);
    // A change of kind, null included, becomes a REMOVE followed by an ADD, while 1 and 1.0 count
    // as equal. Arrays are compared position by position: from [a,c] to [a,b,c] the list updates
    // position 1 from c to b and adds c at 2, rather than recording one insertion.
    auto changes = diff(Json::parse(c.oldValue), Json::parse(c.newValue));
    EXPECT_EQ(changesJson(changes).dump(), Json::parse(c.changes).dump());
  }
}

TEST(JsonDiff, ApplyingADiffGivesTheNewObject) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"l":[1,2,3]})", R"({"l":[1,5]})"},
      // An insertion equal to the length lands at the end.
      {R"({"l":["a","c"]})", R"({"l":["a","b","c"]})"},
      {R"({"a":"x","b":1})", R"({"a":null,"c":[1]})"},
      // An element changing kind is removed and re-added at its position.
      {R"({"l":[1,"x",3,"y"]})", R"({"l":[1,{"k":1},3,[2]]})"},
      // Arrays inside arrays take insertions and removals at their positions
      // (treated as plain values, the removal would be dropped and the
      // insertion appended).
      {R"({"m":[[1,2]]})", R"({"m":[[1]]})"},
      {R"({"m":[[1,3],[4]]})", R"({"m":[[1,2,3],[]]})"},
      {R"({"m":[[[1,2,3]]]})", R"({"m":[[[3]], [0]]})"},
      {R"({"m":[{"k":[1,2]}]})", R"({"m":[{"k":[2]}]})"},
  };
  for (const auto& [a, b] : cases) {
    SCOPED_TRACE(std::string(a) + " -> " + b);
    Json target = Json::parse(a);
    // The first value is parsed again for the diff, so editing the target cannot touch the diff's
    // input. The result must be the target itself, not a copy.
    Json& result = applyChangeset(target, diff(Json::parse(a), Json::parse(b)));
    EXPECT_EQ(&result, &target);
    EXPECT_EQ(target, Json::parse(b));
  }
}

TEST(JsonDiff, ApplySkipsChangesWithoutTarget) {
  Json target = Json::parse(R"({"l":[1,2],"s":"x"})");
  // The array has two elements, so position 5 names nothing; the branch below also tries to
  // descend at position 7.
  IChange outOfRange = leaf(Operation::update, "5", 9);
  IChange branch;
  branch.key = "l";
  branch.embeddedKey = kIndexKey;
  branch.changes = std::vector<IChange>{outOfRange, IChange{Operation::update, "7", std::nullopt, nullptr,
                                                             nullptr, std::vector<IChange>{leaf(Operation::update, "x", 1)}}};
  // A text has no members to add to, and the change after this one names a key that is absent.
  // Neither converts the value nor creates the missing parent.
  IChange intoText{Operation::update, "s", std::nullopt, nullptr, nullptr,
                   std::vector<IChange>{leaf(Operation::add, "k", 1)}};
  IChange missing{Operation::update, "nope", std::nullopt, nullptr, nullptr,
                  std::vector<IChange>{leaf(Operation::add, "k", 1)}};
  applyChangeset(target, {branch, intoText, missing});
  EXPECT_EQ(target, Json::parse(R"({"l":[1,2],"s":"x"})"));
  // A key that is not a position names no element of an array.
  Json array = Json::parse(R"([{"a":1}])");
  // The target is an array but the nested key is a name, so the change must not be carried into
  // the element that happens to have a member a.
  IChange named{Operation::update, kRootKey, std::nullopt, nullptr, nullptr,
                std::vector<IChange>{leaf(Operation::update, "a", 2)}};
  applyChangeset(array, {named});
  EXPECT_EQ(array, Json::parse(R"([{"a":1}])"));
}

TEST(JsonDiff, RemovingFromAnArrayWithoutPositionsKeepsItAndSaysSo) {
  Json target = Json::parse("[1,2]");
  // The message goes to standard output, so capturing has to start before the call and end before
  // the text can be compared.
  testing::internal::CaptureStdout();
  // Applied directly to the array, the change has no surrounding branch to supply an embedded key.
  // That is why the message shows null as the key and the element at position 1 stays.
  applyChangeset(target, {leaf(Operation::remove, "1")});
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(target, Json::parse("[1,2]"));
  EXPECT_EQ(out, "Element with the key 'null' and value '1' could not be found in the array\n");
  // Without positions an addition is appended.
  applyChangeset(target, {leaf(Operation::add, "0", 7)});
  EXPECT_EQ(target, Json::parse("[1,2,7]"));
}

TEST(JsonDiff, EqualPositionsApplyInListOrder) {
  // Enough changes at one position that an unstable sort would reorder them.
  IChange change;
  change.key = "l";
  change.embeddedKey = kIndexKey;
  change.changes.emplace();
  // The expected result has all additions go in before the updates. Forty insertions at the front
  // leave 39 down to 0; the updates then overwrite position 3 in turn, and the last puts 39 where
  // 36 stood. Applied strictly as listed, each update would be pushed along by the next insertion.
  for (int i = 0; i < 40; ++i) {
    change.changes->push_back(leaf(Operation::add, "0", i));
    change.changes->push_back(leaf(Operation::update, "3", i));
  }
  Json target = Json::parse(R"({"l":[]})");
  applyChangeset(target, {change});
  Json expected = Json::array();
  for (int i = 39; i >= 0; --i) expected.push_back(i);
  expected[3] = 39;
  EXPECT_EQ(target["l"], expected);
}

TEST(JsonDiff, ComposePrefersTheSecondList) {
  struct Case {
    const char* name;
    std::vector<IChange> first, second;
    const char* expected;
  } cases[] = {
      {"secondWins", {leaf(Operation::update, "t", "L")}, {leaf(Operation::update, "t", "S")},
       R"([{"type":"UPDATE","key":"t","value":"S"}])"},
      {"twoAddsSurvive", {leaf(Operation::add, "n", 1)}, {leaf(Operation::add, "n", 2)},
       R"([{"type":"ADD","key":"n","value":1},{"type":"ADD","key":"n","value":2}])"},
      {"kindChangeOfAKeyIsTheAdd", {leaf(Operation::update, "k", 1)},
       {leaf(Operation::remove, "k", 0), leaf(Operation::add, "k", "v")}, R"([{"type":"ADD","key":"k","value":"v"}])"},
      {"firstOrderOfKeys", {leaf(Operation::update, "a", 1), leaf(Operation::update, "b", 1)},
       {leaf(Operation::update, "c", 2), leaf(Operation::update, "a", 2)},
       R"([{"type":"UPDATE","key":"a","value":2},{"type":"UPDATE","key":"b","value":1},{"type":"UPDATE","key":"c","value":2}])"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // For a key in both lists the second one's change replaces the first's, except that two
    // additions both stay. If the second list removes and re-adds a key, only the addition is
    // left. Keys keep the order of the first list, with new ones from the second after them.
    EXPECT_EQ(changesJson(composeChanges(c.first, c.second)).dump(), Json::parse(c.expected).dump());
  }
}

TEST(JsonDiff, ComposeMergesBranchesKeyByKey) {
  Json base = Json::parse(R"({"o":{"a":1,"b":1,"c":1}})");
  // Both diffs start from the same base. Only the first changes a, both change b and only the
  // second changes c, so the merge gives 2, 3 and 3.
  auto first = diff(base, Json::parse(R"({"o":{"a":2,"b":2,"c":1}})"));
  auto second = diff(base, Json::parse(R"({"o":{"a":1,"b":3,"c":3}})"));
  // This edits base in place, so it has to follow both diffs.
  applyChangeset(base, composeChanges(first, second));
  EXPECT_EQ(base, Json::parse(R"({"o":{"a":2,"b":3,"c":3}})"));
}

TEST(JsonDiff, ComposeTakesAnArrayWholeOnceEitherSideChangesItsLength) {
  Json base = Json::parse(R"({"l":[{"v":"a"},{"v":"b"}]})");
  // Putting x in front shifts the others, so by position this reads as two updates and an
  // addition. Merging that with an edit of position 1 would combine changes meant for different
  // elements.
  auto grown = diff(base, Json::parse(R"({"l":[{"v":"x"},{"v":"a"},{"v":"b"}]})"));
  auto edited = diff(base, Json::parse(R"({"l":[{"v":"a"},{"v":"B"}]})"));
  auto composed = composeChanges(grown, edited);
  ASSERT_EQ(composed.size(), 1u);
  // The edit comes second and wins whole, so the growth is gone; in the swapped order below the
  // growth wins and the edit is gone.
  EXPECT_EQ(composed[0].toJson().dump(), edited[0].toJson().dump());
  composed = composeChanges(edited, grown);
  EXPECT_EQ(composed[0].toJson().dump(), grown[0].toJson().dump());
}

TEST(JsonDiff, KindsAndHelpers) {
  const std::pair<const char*, std::optional<std::string>> kinds[] = {
      {"null", std::nullopt}, {"\"x\"", "String"}, {"1", "Number"},  {"-1", "Number"},
      {"1.5", "Number"},      {"true", "Boolean"}, {"[]", "Array"}, {"{}", "Object"},
  };
  // Null has no kind, and integers, negatives and fractions share Number.
  for (const auto& [text, kind] : kinds) EXPECT_EQ(getTypeOfObj(Json::parse(text)), kind) << text;

  std::vector<Json> first{"a", "b", 1, "c", Json::object()};
  std::vector<Json> second{"c", 1.0, "a"};
  // Results keep the order and the form of the first list: 1 matches 1.0 but comes back as 1, and
  // a stays ahead of c although the second list has them reversed.
  EXPECT_EQ(arrayIntersection(first, second), (std::vector<Json>{"a", 1, "c"}));
  EXPECT_EQ(arrayDifference(first, second), (std::vector<Json>{"b", Json::object()}));
}

// ---------------------------------------------------------------------------
// Randomised: applying the diff of two values to the first gives the second.

class RandomJson {
 public:
  // A fixed seed replays the same trees on every run with the same standard library, so a failing
  // case can be reproduced.
  explicit RandomJson(std::uint32_t seed) : rng_(seed) {}

  // Gives 0 to n - 1; n must be at least 1, since the distribution needs a range that is not
  // reversed.
  int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  // The ranges are kept small so that equal values turn up often and the diff meets unchanged
  // parts. The added 0.5 keeps fractions from ever equalling an integer, and two of the six picks
  // fall through to a one-letter text.
  Json scalar() {
    switch (below(6)) {
      case 0: return nullptr;
      case 1: return below(2) == 1;
      case 2: return below(5);
      case 3: return below(4) + 0.5;
      default: return std::string(1, static_cast<char>('a' + below(4)));
    }
  }

  Json tree(int depth) {
    // At depth 0 or below only a scalar is possible, which ends the recursion; above that, half of
    // the picks are scalars too.
    int pick = depth <= 0 ? 0 : below(4);
    if (pick < 2) return scalar();
    int n = below(5);
    Json v = pick == 2 ? Json::array() : Json::object();
    for (int i = 0; i < n; ++i) {
      if (v.is_array()) {
        v.push_back(tree(depth - 1));
      } else {
        // Only the six keys k to p are used, so a repeated key overwrites its earlier value and
        // the object may end up with fewer than n members.
        v[std::string(1, static_cast<char>('k' + below(6)))] = tree(depth - 1);
      }
    }
    return v;
  }

  // A variant of `v` that keeps most of it, as edits do.
  Json mutate(const Json& v, int depth) {
    // The depth limits only newly grown trees; the recursion itself follows the nesting of v. It
    // may drop below zero, which tree treats as a scalar.
    if (below(8) == 0) return tree(depth);
    if (v.is_array()) {
      Json out = Json::array();
      for (const auto& e : v) {
        int r = below(8);
        if (r == 0) continue;  // deleted
        if (r == 1) out.push_back(tree(depth - 1));  // inserted before
        // Also reached after an insertion, so the old element is kept and moves one position
        // along.
        out.push_back(below(2) ? mutate(e, depth - 1) : e);
      }
      if (below(4) == 0) out.push_back(tree(depth - 1));
      return out;
    }
    if (v.is_object()) {
      Json out = Json::object();
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (below(8) == 0) continue;
        out[it.key()] = below(2) ? mutate(it.value(), depth - 1) : it.value();
      }
      // Such keys, n7 for example, have a digit after the letter and so never overwrite one of the
      // one-letter keys made by tree.
      if (below(4) == 0) out["n" + std::to_string(below(20))] = tree(depth - 1);
      return out;
    }
    return below(2) ? scalar() : v;
  }

 private:
  std::mt19937 rng_;
};

TEST(JsonDiff, RandomTreesRoundTrip) {
  RandomJson gen(20260315u);
  for (int i = 0; i < 400; ++i) {
    Json a = Json::object({{"root", gen.tree(5)}});
    // A diff does not carry key order (a key whose value changes kind is
    // removed and added again), so objects compare as maps.
    Json b = gen.mutate(a, 6);
    // About one time in eight mutate replaces the whole value, possibly by a scalar or an array;
    // wrapping it keeps both sides objects.
    if (!b.is_object()) b = Json::object({{"v", b}});
    Json target = a;
    // Works on a copy, because a is needed again for the failure text and the second round.
    applyChangeset(target, diff(a, b));
    ASSERT_EQ(nlohmann::json(target), nlohmann::json(b)) << "a=" << a.dump() << "\nb=" << b.dump();
    // An unrelated tree, so most of it changes at once, unlike the light edits above. The extra
    // member x is always an addition.
    Json c = Json::object({{"root", gen.tree(5)}, {"x", gen.tree(3)}});
    target = a;
    applyChangeset(target, diff(a, c));
    ASSERT_EQ(nlohmann::json(target), nlohmann::json(c)) << "a=" << a.dump() << "\nc=" << c.dump();
  }
}

}  // namespace
}  // namespace vellari
