/*
 * Runs the page search over a small in-memory tree of folders and pages, with no database behind
 * it. A fixture holds the rows as Json, and its tests hand them to searchPagesIn together with a
 * call map, then compare the returned ids in order or look at single items. The scope, keyword,
 * path and sort tests share one tree, so changing a title, parent or time there can shift expected
 * lists in several of them. The plain tests at the end drive paging and the argument parsers
 * directly, through tables of cases.
 */
#include "components/webview/commands/search.h"

#include "utils/date_text.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace vellari {
namespace {

// Builds a folder row. A null pid puts it at the top level. Both times are fixed, so no expected
// order can come from a folder's times.
Json folder(const char* id, const char* title, Json pid) {
  return {{"id", id}, {"uid", "u"}, {"pid", pid}, {"ctime", "2024-01-01 00:00:00"},
          {"utime", "2024-01-01 00:00:00"}, {"title", title}, {"pined", false}, {"external", nullptr}};
}

// Builds a page row whose pid may name a folder, another page, a special value or nothing that
// exists. When ctime is left out it takes the value of utime, as the two loop pages do.
Json page(const char* id, const char* title, Json pid, const char* utime, const char* ctime = nullptr) {
  return {{"id", id},   {"pid", pid},    {"uid", "u"},   {"title", title},
          {"title_icon", nullptr},       {"type", "doc"}, {"pined", false},
          {"ctime", ctime ? Json(ctime) : Json(utime)}, {"utime", utime}};
}

// GoogleTest builds a new fixture object for each test, so a test may overwrite pages without
// affecting the others.
class SearchPagesTest : public ::testing::Test {
 protected:
  // The tree holds one example of each kind of parent: p1 and p2 lie in subfolders, p3 is at the
  // top, p4 hangs below page p1, p5 names a parent that does not exist, p6 has the special parent
  // "pined", and c1 and c2 are each other's parent. Utimes fall by one day per row while ctimes
  // are shuffled, so sorting by the wrong field shows up as a different order.
  SearchPagesTest() {
    folders = Json::array({folder("A", "Alpha", nullptr), folder("A1", "Sub", "A"),
                           folder("B", "Beta", nullptr), folder("W", "Work", nullptr),
                           folder("W2", "2024", "W")});
    // Newest first, as the light page list comes.
    pages = Json::array({
        page("p1", "My Food", "A1", "2024-05-09 00:00:00", "2024-01-03 00:00:00"),
        page("p2", "Notes", "W2", "2024-05-08 00:00:00", "2024-01-01 00:00:00"),
        page("p3", " proj plan ", nullptr, "2024-05-07 00:00:00", "2024-01-05 00:00:00"),
        page("p4", "Child", "p1", "2024-05-06 00:00:00", "2024-01-02 00:00:00"),
        page("p5", "Orphan", "gone", "2024-05-05 00:00:00", "2024-01-04 00:00:00"),
        page("p6", "Pinned", "pined", "2024-05-04 00:00:00", "2024-01-06 00:00:00"),
        page("c1", "Loop one", "c2", "2024-05-03 00:00:00"),
        page("c2", "Loop two", "c1", "2024-05-02 00:00:00"),
        page("p7", "Beta page", "B", "2024-05-01 00:00:00", "2024-01-07 00:00:00"),
    });
  }
  // Returns the ids in result order, so comparing them checks both which pages were found and how
  // they were sorted.
  std::vector<std::string> ids(const Json& call) {
    Json data = searchPagesIn(call, rows(folders), rows(pages));
    std::vector<std::string> out;
    for (const auto& item : data["items"]) out.push_back(item["id"]);
    return out;
  }
  // Asks for up to 100 items so that the whole tree fits on one result page. An id that is not
  // found gives null, and the caller's comparison with a text then fails.
  Json itemOf(const std::string& id) {
    Json data = searchPagesIn(Json{{"pageSize", 100}}, rows(folders), rows(pages));
    for (const auto& item : data["items"]) {
      if (item["id"] == id) return item;
    }
    return nullptr;
  }
  using Ids = std::vector<std::string>;
  Json folders, pages;
  // Turns a Json array into the vector of rows that searchPagesIn is called with.
  static std::vector<Json> rows(const Json& list) { return list.get<std::vector<Json>>(); }
};

TEST_F(SearchPagesTest, FolderScopeFollowsSubfoldersAndParentPages) {
  struct Case {
    Json pids;
    Ids expected;
  };
  // A null or empty pids list means no scope at all. Scope "A" finds p4 by walking p4, p1, A1, A,
  // so page parents and folder parents count alike. Ids are trimmed, and null or blank entries are
  // dropped, which leaves just W in the list that holds them. An unknown parent counts as the top,
  // so p5 is under "root", but an unknown scope id matches nothing rather than everything.
  const std::vector<Case> cases = {
      {nullptr, {"p1", "p2", "p3", "p4", "p5", "p6", "c1", "c2", "p7"}},
      {Json::array(), {"p1", "p2", "p3", "p4", "p5", "p6", "c1", "c2", "p7"}},
      // "root" reaches every chain that ends at the top; "pined" and cycles never do.
      {Json::array({"root"}), {"p1", "p2", "p3", "p4", "p5", "p7"}},
      {Json::array({"A"}), {"p1", "p4"}},
      {Json::array({" A1 ", "B"}), {"p1", "p4", "p7"}},
      {Json::array({"p1"}), {"p4"}},  // a page id holds the pages below it
      {Json::array({"W", nullptr, ""}), {"p2"}},
      {Json::array({"nope"}), {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ids({{"pids", c.pids}}), c.expected) << c.pids.dump();
  }
}

TEST_F(SearchPagesTest, KeywordsMatchTitlesAndExclusionsSeeThePath) {
  struct Case {
    Json call;
    Ids expected;
  };
  // One matching keyword is enough, in either case and after trimming. An exclusion also looks at
  // the path: "work" drops p2 because its path is "Work / 2024", and "SUB" drops both p1 and p4.
  // All the pages have 2024 in their times, so finding p2 alone for " 2024 " shows that
  // localKeyword does not search the times.
  const std::vector<Case> cases = {
      {{{"keywords", {"Foo", "foo "}}}, {"p1"}},
      {{{"keywords", {"LOOP", "beta"}}}, {"c1", "c2", "p7"}},
      {{{"keywords", {"alpha"}}}, {}},  // only titles are searched for keywords
      {{{"excludeKeywords", {"work"}}, {"keywords", {"notes", "food"}}}, {"p1"}},
      {{{"excludeKeywords", {"SUB", "loop"}}}, {"p2", "p3", "p5", "p6", "p7"}},
      {{{"localKeyword", "proj"}}, {"p3"}},
      {{{"localKeyword", " 2024 "}}, {"p2"}},  // the folder path counts
      {{{"localKeyword", "   "}}, {"p1", "p2", "p3", "p4", "p5", "p6", "c1", "c2", "p7"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ids(c.call), c.expected) << c.call.dump();
  }
}

// The path lists the titles of the ancestors from the top down and leaves out the item's own
// title. The folder_id is the direct parent's id, even when that parent is a page or is unknown; a
// null pid becomes "root".
TEST_F(SearchPagesTest, ItemsCarryPathAndFolderId) {
  Json p4 = itemOf("p4");
  EXPECT_EQ(p4["path"], "Alpha / Sub / My Food");
  EXPECT_EQ(p4["folder_id"], "p1");
  EXPECT_EQ(p4["title_icon"], nullptr);
  // The comparison includes the order of the keys, so it relies on Json iterating in insertion
  // order, with path and folder_id added after the row's own fields.
  std::vector<std::string> keys;
  for (auto it = p4.begin(); it != p4.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "pid", "uid", "title", "title_icon", "type", "pined",
                                            "ctime", "utime", "path", "folder_id"}));
  EXPECT_EQ(itemOf("p3")["folder_id"], "root");
  EXPECT_EQ(itemOf("p3")["path"], "");
  EXPECT_EQ(itemOf("p5")["path"], "");  // parent unknown
  EXPECT_EQ(itemOf("p5")["folder_id"], "gone");
  EXPECT_EQ(itemOf("c1")["path"], "Loop one / Loop two");  // the walk stops when it comes round
}

TEST_F(SearchPagesTest, SortFieldAndDirection) {
  struct Case {
    Json sortBy;
    Ids expected;
  };
  // The "root" scope leaves out p6, c1 and c2, so six pages with distinct ctimes remain.
  Json scope = Json::array({"root"});
  // The direction falls unless the text ends in "_asc". An unknown field falls back to utime but
  // keeps its direction: "title_asc" gives p7 to p1, which is rising utime and not title order.
  // "CTIME_ASC" matches neither the field nor the suffix, so it sorts by falling utime.
  const std::vector<Case> cases = {
      {nullptr, {"p1", "p2", "p3", "p4", "p5", "p7"}},
      {"ctime_asc", {"p2", "p4", "p1", "p5", "p3", "p7"}},
      {"ctime", {"p7", "p3", "p5", "p1", "p4", "p2"}},
      {"title_asc", {"p7", "p5", "p4", "p3", "p2", "p1"}},
      {"CTIME_ASC", {"p1", "p2", "p3", "p4", "p5", "p7"}},  // compared case-sensitively
      {"  ctime_asc  ", {"p2", "p4", "p1", "p5", "p3", "p7"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ids({{"pids", scope}, {"sortBy", c.sortBy}}), c.expected) << c.sortBy.dump();
  }
}

// If the null ctime counted as 0, y would come first in rising order. Using its utime of March
// puts it after x, whose ctime is in February.
TEST_F(SearchPagesTest, MissingSortFieldFallsBackToTheOther) {
  pages = Json::array({page("x", "X", nullptr, "2024-01-01 00:00:00"), page("y", "Y", nullptr, "2024-03-01 00:00:00")});
  pages[1]["ctime"] = nullptr;  // y sorts by its utime
  pages[0]["ctime"] = "2024-02-01 00:00:00";
  EXPECT_EQ(ids({{"sortBy", "ctime_asc"}}), (Ids{"x", "y"}));
}

// Times of one hour in many forms, one after another and apart: the order
// is the one their timestamps give, whatever came before each in the list.
TEST_F(SearchPagesTest, TimesOfOneHourSortAsTheirTimestamps) {
  // The list mixes fractions, a "T" separator, zones, padding, impossible months and minutes, a
  // stray letter and other years. Entries 14 and 16 are the same text, which gives at least one
  // tie to check stability with.
  const std::vector<std::string> times = {
      "2024-03-05 10:20:00", "2024-03-05 10:05:09", "2024-03-05 10:59:59.900", "2024-03-05T10:30:00",
      "2024-03-05 10:15:00Z", "2024-03-05 10:20:00 +02:00", "2024-13-05 10:20:00", " 2024-03-05 10:05:00 ",
      "2024-03-05 10:7a:00", "2024-03-05 10:00:00", "2024-03-05 11:00:00", "2024-03-05 10:45:30",
      "2024-03-05 09:59:59", "2024-03-05 10:60:00", "2024-03-05 10:01:01", "0999-03-05 10:01:01",
      "2024-03-05 10:01:01", "2025-03-05 10:01:00", "2024-03-05 10:01:00",
  };
  pages = Json::array();
  // The expected order comes from searchTimestamp itself, so this test checks that sorting agrees
  // with the parser, whatever values the parser gives for odd texts.
  std::vector<std::pair<std::int64_t, std::string>> expected;
  for (std::size_t i = 0; i < times.size(); ++i) {
    const std::string id = "t" + std::to_string(i);
    pages.push_back(page(id.c_str(), "T", nullptr, times[i].c_str()));
    expected.emplace_back(searchTimestamp(times[i]), id);
  }
  std::stable_sort(expected.begin(), expected.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  Ids order;
  for (const auto& [at, id] : expected) order.push_back(id);
  EXPECT_EQ(ids({{"sortBy", "utime_asc"}, {"pageSize", 100}}), order);
  // Without sortBy the search sorts by utime, newest first.
  Ids descending = ids({{"pageSize", 100}});
  // Equal timestamps keep their list order in both directions.
  std::stable_sort(expected.begin(), expected.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  // The second sort starts from the rising list, where ties still stand in list order, so a stable
  // sort keeps them that way. Simply reversing the rising list would put t16 before t14.
  order.clear();
  for (const auto& [at, id] : expected) order.push_back(id);
  EXPECT_EQ(descending, order);
}

// Pages count from 0 and the items are the numbers 1 to 45, so the first value shows where a slice
// starts: page 2 of size 20 skips 40 and holds 41 to 45. A limit caps limitedTotal and hasMore but
// not total. With limit 30, page 1 holds 21 to 30 and nothing follows; a limit of 100 has no
// effect on 45 items.
TEST(SearchPaging, SlicesAndFlags) {
  Json items = Json::array();
  for (int i = 1; i <= 45; ++i) items.push_back(i);
  struct Case {
    std::int64_t page, pageSize;
    std::optional<std::int64_t> limit;
    int first, count;
    std::int64_t limitedTotal;
    bool hasMore;
  };
  const std::vector<Case> cases = {
      {0, 20, std::nullopt, 1, 20, 45, true},
      {2, 20, std::nullopt, 41, 5, 45, false},
      {3, 20, std::nullopt, 0, 0, 45, false},
      {1, 20, 30, 21, 10, 30, false},
      {0, 20, 30, 1, 20, 30, true},
      {0, 20, 100, 1, 20, 45, true},
      {INT64_MAX / 2, 20, std::nullopt, 0, 0, 45, false},  // no overflow past the end
  };
  for (const auto& c : cases) {
    Json data = paginateSearchItems(items, c.page, c.pageSize, c.limit);
    std::vector<std::string> keys;
    for (auto it = data.begin(); it != data.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"items", "page", "pageSize", "total", "limitedTotal", "hasMore"}));
    ASSERT_EQ(data["items"].size(), static_cast<std::size_t>(c.count)) << c.page;
    // For an empty slice, first is only a filler and there is no item to compare.
    if (c.count) {
      EXPECT_EQ(data["items"][0], c.first);
    }
    EXPECT_EQ(data["page"], c.page);
    EXPECT_EQ(data["pageSize"], c.pageSize);
    EXPECT_EQ(data["total"], 45);
    EXPECT_EQ(data["limitedTotal"], c.limitedTotal);
    EXPECT_EQ(data["hasMore"], c.hasMore) << c.page;
  }
}

// One value goes through all three parsers, which differ in their fallback: 20, page 0 and no
// limit. Texts may carry spaces, a plus sign or a hex prefix, but a floating-point 2.0 is refused
// although it is whole, and so is a text too large for 64 bits.
TEST(SearchArgs, LooseNumbersFallBack) {
  struct Case {
    Json value;
    std::int64_t positive, page;
    std::optional<std::int64_t> limit;
  };
  const std::vector<Case> cases = {
      {nullptr, 20, 0, std::nullopt},   {0, 20, 0, std::nullopt},      {"x", 20, 0, std::nullopt},
      {-2, 20, 0, std::nullopt},        {7, 7, 7, 7},                   {" 12 ", 12, 12, 12},
      {"+3", 3, 3, 3},                  {"0x10", 16, 16, 16},           {2.0, 20, 0, std::nullopt},
      {"2.0", 20, 0, std::nullopt},     {true, 20, 0, std::nullopt},   {"99999999999999999999", 20, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseSearchPositiveInt(c.value), c.positive) << c.value.dump();
    EXPECT_EQ(parseSearchPage(c.value), c.page) << c.value.dump();
    EXPECT_EQ(parseSearchLimit(c.value), c.limit) << c.value.dump();
  }
}

// Blank text counts as absent, and a number becomes its text. In a list, duplicates are removed
// after trimming and lowering, keeping the first place: " B", "b" and "B " leave one "b". Without
// lowering, "B" and "b" stay separate. A value that is not a list gives an empty list.
TEST(SearchArgs, StringsAndLists) {
  EXPECT_EQ(normalizeSearchString(nullptr, true), std::nullopt);
  EXPECT_EQ(normalizeSearchString("  ", true), std::nullopt);
  EXPECT_EQ(normalizeSearchString(" AbC ", true), "abc");
  EXPECT_EQ(normalizeSearchString(" AbC ", false), "AbC");
  EXPECT_EQ(normalizeSearchString(12, false), "12");
  EXPECT_EQ(normalizeSearchStringList("a", true), std::vector<std::string>{});
  EXPECT_EQ(normalizeSearchStringList(Json::array({" B", "b", nullptr, "", "a", "B ", 3}), true),
            (std::vector<std::string>{"b", "a", "3"}));
  EXPECT_EQ(normalizeSearchStringList(Json::array({" B", "b"}), false), (std::vector<std::string>{"B", "b"}));
}

TEST(SearchArgs, Timestamps) {
  struct Case {
    Json value;
    std::int64_t expected;
  };
  // Numbers and numeric texts are taken as milliseconds, with the fraction cut off, so 12.7 gives
  // 12. Whatever cannot be read gives 0, including booleans, arrays and "NaN".
  const std::vector<Case> cases = {
      {1700000000000, 1700000000000}, {12.7, 12},  {"  ", 0},       {" 123 ", 123},
      {"1.5e3", 1500},                {"abc", 0},  {true, 0},       {nullptr, 0},
      {"2024-01-01T00:00:00Z", 1704067200000},    {"2024-01-01 00:00:00Z", 1704067200000},
      {Json::array({1}), 0},          {"NaN", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(searchTimestamp(c.value), c.expected) << c.value.dump();
  }
  // A text without a zone is compared with the date parser's own result, so the test does not have
  // to assume a time zone.
  EXPECT_EQ(searchTimestamp("2024-01-01 00:00:00"), toEpochMillis(*parseDateTimeText("2024-01-01 00:00:00")));
}

}  // namespace
}  // namespace vellari
