// The widget sync: merges and which widgets exist, between two devices.
#include "services/sync/target/widget.h"

#include "services/database/widget.h"
#include "services/sync/target/entity_sync_test_support.h"

namespace vellari::test {
namespace {

class WidgetSyncTest : public EntitySyncTest {
 protected:
  // The id and both times are written over whatever data holds, and utime is taken from nextTime()
  // again on each call. A widget built a second time under the same id is therefore a new edit of
  // it, not a repeat.
  Json widget(const std::string& id, Json data) {
    data["id"] = id;
    data["ctime"] = "2026-01-01 00:00:00";
    data["utime"] = nextTime();
    return data;
  }
  // Hands out a copy, so a change to the result reaches the device when putWidgets stores it. It
  // is empty when no widget has the id, so tests that dereference it directly rely on the widget
  // being there.
  std::optional<Json> find(const std::string& id) {
    for (Json& w : widgets()) {
      if (w["id"] == id) return w;
    }
    return std::nullopt;
  }
};

TEST(WidgetMergeTest, ServerMembersWinAndObjectsMergeDeeply) {
  struct Case {
    const char* local;
    const char* server;
    const char* merged;
  } cases[] = {
      {R"({"id":"w","a":{"x":1,"y":2},"l":[1]})", R"({"id":"w","a":{"x":3},"l":[2]})",
       R"({"id":"w","a":{"x":3,"y":2},"l":[2]})"},
      {R"({"a":{"b":{"c":1,"d":1}},"k":1})", R"({"a":{"b":{"c":2}}})", R"({"a":{"b":{"c":2,"d":1}},"k":1})"},
      {R"({"a":{"x":1}})", R"({"a":5})", R"({"a":5})"},
      {R"({"a":5})", R"({"a":{"x":1}})", R"({"a":{"x":1}})"},
  };
  // Objects merge member by member at every depth shown, but an array is taken whole: [1] against
  // [2] gives [2]. Where one side has an object and the other a number, the server's value
  // replaces the local one.
  for (const Case& c : cases) {
    EXPECT_EQ(WidgetSync::_mergeMapFromServer(Json::parse(c.local), Json::parse(c.server)), Json::parse(c.merged))
        << c.local << " + " << c.server;
  }
  // Entries with an empty or a numeric id are dropped. The two "a" entries become one at the place
  // of the first: n comes from the later one (2), while o keeps members of both.
  std::vector<Json> server = {Json::parse(R"({"id":"a","n":1,"o":{"p":1}})"), Json::parse(R"({"id":""})"),
                              Json::parse(R"({"id":3})"), Json::parse(R"({"id":"b"})"),
                              Json::parse(R"({"id":"a","n":2,"o":{"q":2}})")};
  EXPECT_EQ(WidgetSync::_mergeWidgetsById(server),
            (std::vector<Json>{Json::parse(R"({"id":"a","n":2,"o":{"p":1,"q":2}})"), Json::parse(R"({"id":"b"})")}));
}

TEST_F(WidgetSyncTest, AWidgetCreatedHereSurvivesWhenTheTargetIsNewer) {
  putWidgets({widget("w1", {{"n", 1}})});
  syncAll();
  useDevice("B");
  syncAll();
  // putWidgets stores the complete list, so w1 is passed along unchanged; leaving it out would
  // count as deleting it on B.
  putWidgets({*find("w1"), widget("mine", {{"n", 1}})});
  useDevice("A");
  putWidgets({widget("w1", {{"n", 2}})});
  syncAll();
  useDevice("B");
  syncWidgets(true);
  ASSERT_TRUE(find("mine"));
  EXPECT_EQ(find("w1")->at("n"), 2);
  useDevice("A");
  syncWidgets(true);
  EXPECT_TRUE(find("mine"));
  expectDevicesEqual();
}

TEST_F(WidgetSyncTest, AWidgetEditedOnBothSidesIsMergedAndReachesBoth) {
  putWidgets({widget("w", {{"a", 1}, {"b", 1}})});
  syncAll();
  useDevice("B");
  syncAll();
  Json w = *find("w");
  w["c"] = 2;  // a member the target's copy lacks survives the merge
  w["utime"] = nextTime();
  putWidgets({w});
  // A's edit has the later utime and reaches the target first, so B then syncs an older edit
  // against a newer copy. Taking either side whole would lose a or c.
  useDevice("A");
  w = *find("w");
  w["a"] = 2;
  w["utime"] = nextTime();
  putWidgets({w});
  syncAll();
  useDevice("B");
  syncAll();
  ASSERT_TRUE(find("w"));
  EXPECT_EQ(find("w")->at("a"), 2);
  EXPECT_EQ(find("w")->value("c", 0), 2);
  useDevice("A");
  syncAll();
  EXPECT_EQ(find("w")->value("c", 0), 2);
  expectDevicesEqual();
}

TEST_F(WidgetSyncTest, AnEditMadeWhileTheTargetAnswersIsMergedNotOverwritten) {
  putWidgets({widget("w", {{"a", 1}, {"b", 1}})});
  syncAll();
  useDevice("B");
  syncAll();
  useDevice("A");
  Json fromA = *find("w");
  fromA["a"] = 2;
  fromA["utime"] = nextTime();
  putWidgets({fromA});
  syncAll();
  useDevice("B");
  Json fromB = *find("w");
  fromB["c"] = 2;
  fromB["utime"] = nextTime();
  // Stores B's edit once widget.json has been fetched, so the sync began with rows that had no c.
  // fromB is captured by copy because the hook runs later, inside syncAll.
  afterOperation("getFile", "vellari/DATA/" + uid + "/widgets/widget.json", [fromB]() -> Task<void> {
    std::vector<Json> list(1, fromB);
    co_await replaceWidgetSyncDataDB(std::move(list));
  });
  syncAll();
  EXPECT_EQ(find("w")->at("a"), 2);
  EXPECT_EQ(find("w")->value("c", 0), 2);
  useDevice("A");
  syncAll();
  expectDevicesEqual();
}

TEST_F(WidgetSyncTest, DeletionsAndTargetOnlyChanges) {
  putWidgets({widget("gone", {{"n", 1}}), widget("edited", {{"n", 1}}), widget("trimmed", {{"k", 1}, {"n", 1}})});
  syncAll();
  useDevice("B");
  syncAll();
  Json edited = *find("edited");
  edited["n"] = 2;
  edited["utime"] = nextTime();
  putWidgets({*find("gone"), edited, *find("trimmed")});
  useDevice("A");
  putWidgets({widget("trimmed", {{"n", 2}})});  // deletes "gone" and "edited", drops "k"
  syncAll();
  useDevice("B");
  syncAll();
  EXPECT_FALSE(find("gone"));
  ASSERT_TRUE(find("edited"));  // the edit wins over the deletion
  ASSERT_TRUE(find("trimmed"));
  // B had not changed "trimmed" since its last sync, so the target's copy replaces it whole. A
  // member by member merge would have brought k back.
  EXPECT_FALSE(find("trimmed")->contains("k"));
  useDevice("A");
  syncAll();
  expectDevicesEqual();
}

}  // namespace
}  // namespace vellari::test
