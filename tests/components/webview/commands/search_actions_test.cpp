/*
 * Tests the two search commands, one over pages and one over the items held inside pages of type
 * secdocs. Each test seeds folders and pages, sends an action map to execSearchActions and checks
 * the items, their order and the paging fields of the reply. One test also compares the command
 * with searchPagesIn run over the same database lists, so that the two ways of searching cannot
 * drift apart. Failures in this group are answered to the caller without being logged.
 */
#include "commands_test_support.h"
#include "components/webview/commands/search.h"
#include "services/database/folder.h"
#include "services/database/page.h"

#include <gtest/gtest.h>

namespace vellari {
namespace {

class SearchActionsTest : public test::CommandsDbTest {
 protected:
  static Json call(Json map) { return CommandsDbTest::call(&execSearchActions, std::move(map)); }
  // Starts from an ordinary page titled "Vault " plus the id and overwrites its type, text and
  // data. The data is taken as any JSON, so a test can also store a page whose data is not a list.
  static PageModel secdocs(const std::string& id, std::optional<std::string> pid, const std::string& text,
                           Json data, const std::string& utime) {
    PageModel p = makePage(id, "localuser", std::move(pid), "Vault " + id, utime);
    p.type = "secdocs";
    p.text_content = text;
    p.content["data"] = std::move(data);
    return p;
  }
  // Keeps the order of the items, so one comparison covers both filtering and sorting.
  static std::vector<std::string> names(const Json& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i["name"]);
    return out;
  }
  using Names = std::vector<std::string>;
};

TEST_F(SearchActionsTest, SearchPagesRunsOverTheAccountsFoldersAndPages) {
  insertFolder("fa", std::nullopt, "Projects");
  insertFolder("fb", "fa", "2024");
  insertPage(makePage("p1", "localuser", "fb", "Plan", "2024-01-02 00:00:00"));
  insertPage(makePage("p2", "localuser", std::nullopt, "Plan B", "2024-01-03 00:00:00"));
  // The title of page x also matches "plan", so the totals below would be too high if the search
  // crossed accounts.
  useAccount("u2");
  insertPage(makePage("x", "u2", std::nullopt, "Plan of another account"));
  useAccount("localuser");

  // The filter names folder fa, while p1 lies in its subfolder fb: the search includes subfolders,
  // and the path lists the titles from the top, "Projects / 2024". Page p2 has no folder and falls
  // out.
  Json reply = call({{"action", "searchPages"}, {"keywords", {"plan"}}, {"pids", {"fa"}}});
  ASSERT_TRUE(reply["error"].is_null()) << reply.dump();
  const Json& data = reply["data"];
  ASSERT_EQ(data["items"].size(), 1u);
  EXPECT_EQ(data["items"][0]["id"], "p1");
  EXPECT_EQ(data["items"][0]["path"], "Projects / 2024");
  EXPECT_EQ(data["items"][0]["folder_id"], "fb");
  EXPECT_EQ(data["total"], 1);

  Json all = call({{"action", "searchPages"}, {"keywords", {"plan"}}})["data"];
  EXPECT_EQ(all["total"], 2);
  // Page p2 was updated on January 3 and p1 on January 2, so the default order puts p2 first.
  EXPECT_EQ(all["items"][0]["id"], "p2");
}

// The search reads the list without a map per row and makes maps for the
// reply's rows alone: every reply is the one the search over the list's maps
// gives, field for field and in the same order.
TEST_F(SearchActionsTest, SearchPagesAnswersAsOverTheListsMaps) {
  insertFolder("fa", std::nullopt, "Projects");
  insertFolder("fb", "fa", " 2024 ");
  struct Seed {
    const char* id;
    std::optional<std::string> pid;
    Json title, icon;
    const char* ctime;
    const char* utime;
  };
  // The rows hold awkward values on purpose: titles that are a number or null, icons that are
  // null, a map or a boolean, a pid that names another page and one that names nothing. Pages p1
  // and p4 share an update time, so the order of equal rows is compared too.
  const std::vector<Seed> seeds = {
      {"p1", "fb", "Plan", "i", "2024-01-05 00:00:00", "2024-01-02 00:00:00"},
      {"p2", std::nullopt, " Plan B ", nullptr, "2024-01-01 00:00:00", "2024-01-03 00:00:00"},
      {"p3", "p1", 42, {{"k", {1, "x"}}}, "2024-01-04 00:00:00", "2024-01-04 00:00:00"},
      {"p4", "gone", "Ünïcode plan", "", "2024-01-03 00:00:00", "2024-01-02 00:00:00"},
      {"p5", "fa", nullptr, true, "2024-01-02 00:00:00", "2024-01-05 00:00:00"},
  };
  for (const auto& s : seeds) {
    PageModel p = makePage(s.id, "localuser", s.pid, "", s.utime);
    p.content["titleConfig"] = {{"title", s.title}, {"title_icon", s.icon}};
    p.ctime = s.ctime;
    insertPage(p);
  }
  // Page p6 has no titleConfig at all, which is a different case from a title that is null.
  PageModel bare = makePage("p6", "localuser", "p3", "", "2024-01-01 00:00:00");
  bare.content = Json::object();
  insertPage(bare);

  // Reads the folders and pages as lists of JSON maps, the form that searchPagesIn takes. Nothing
  // is written after this, so the command sees the same records.
  auto folders = test::run([]() -> Task<std::vector<Json>> { co_return co_await queryFoldersDB(); });
  auto pages = test::run([]() -> Task<std::vector<Json>> { co_return co_await queryLitePagesDB(); });
  ASSERT_EQ(pages.size(), 6u);
  const std::vector<Json> calls = {
      Json::object(),
      {{"pageSize", 100}},
      {{"sortBy", "ctime_asc"}, {"pageSize", 3}, {"page", 1}},
      {{"keywords", {"PLAN"}}, {"pids", {"fa", "root"}}},
      {{"excludeKeywords", {"2024"}}, {"sortBy", "ctime"}},
      {{"localKeyword", "4"}, {"limit", 2}},
      {{"pids", {"p1"}}, {"sortBy", "utime_asc"}},
  };
  for (Json c : calls) {
    // Computed before the action key is added, so the direct search gets the arguments alone.
    const Json expected = searchPagesIn(c, folders, pages);
    // Two empty results would agree whatever the search did, so each set of arguments must find
    // something.
    ASSERT_FALSE(expected["items"].empty()) << c.dump();
    c["action"] = "searchPages";
    Json reply = call(c);
    ASSERT_TRUE(reply["error"].is_null()) << reply.dump();
    // Comparing the dumped text checks the order of the fields as well as their values.
    EXPECT_EQ(reply["data"].dump(), expected.dump()) << c.dump();
  }
}

TEST_F(SearchActionsTest, SecDocsItemsArePagedAndTagged) {
  // The item a2 carries a pageId of its own. The search must overwrite it with the id of the page
  // that holds the item, so the reply below has "s1" and not "spoofed".
  insertPage(secdocs("s1", std::nullopt, "alpha tax",
                     Json::array({{{"name", "a1"}}, {{"name", "a2"}, {"pageId", "spoofed"}}}),
                     "2024-01-02 00:00:00"));
  insertPage(secdocs("s2", "f1", "beta", Json::array({{{"name", "b1"}}}), "2024-01-03 00:00:00"));
  insertPage(makePage("plain", "localuser", std::nullopt, "alpha"));  // not a secure document

  Json all = call({{"action", "searchSecDocsItems"}});
  ASSERT_TRUE(all["error"].is_null()) << all.dump();
  EXPECT_EQ(names(all["data"]["items"]), (Names{"b1", "a1", "a2"}));  // newest page first
  EXPECT_EQ(all["data"]["items"][2]["pageId"], "s1");
  EXPECT_EQ(all["data"]["items"][2]["pageTitle"], "Vault s1");
  EXPECT_EQ(all["data"]["limitedTotal"], 3);

  struct Case {
    Json args;
    Names expected;
  };
  // Keywords match the text of the page and select all its items, so " TAX " gives a1 and a2. Page
  // ids are trimmed and blank ones dropped. Pages count from 0: with a limit of 2, page 1 starts
  // at the third item, a2. A limit that is no number and a negative page fall back to defaults
  // without an error.
  const std::vector<Case> cases = {
      {{{"keywords", {" TAX "}}}, {"a1", "a2"}},
      {{{"pageIds", {" s2 ", "", "s2"}}}, {"b1"}},
      {{{"pageIds", {"  "}}}, {"b1", "a1", "a2"}},  // nothing left: no restriction
      {{{"pids", {"root"}}}, {"a1", "a2"}},
      {{{"pids", {"f1"}}}, {"b1"}},
      {{{"limit", 2}, {"page", 1}}, {"a2"}},
      {{{"limit", "x"}, {"page", -1}}, {"b1", "a1", "a2"}},
  };
  for (auto c : cases) {
    c.args["action"] = "searchSecDocsItems";
    Json reply = call(c.args);
    ASSERT_TRUE(reply["error"].is_null()) << reply.dump();
    EXPECT_EQ(names(reply["data"]["items"]), c.expected) << c.args.dump();
  }
  Json paged = call({{"action", "searchSecDocsItems"}, {"limit", 2}})["data"];
  EXPECT_EQ(paged["pageSize"], 2);
  // The limit of 2 leaves one of the three items for the next page.
  EXPECT_EQ(paged["hasMore"], true);
}

TEST_F(SearchActionsTest, FailuresAreAnsweredAndNotLogged) {
  insertPage(secdocs("bad", std::nullopt, "t", Json("not a list"), "2024-01-02 00:00:00"));
  struct Case {
    Json map;
    std::string fragment;
  };
  // The first row reaches the broken record itself; the next two fail on their arguments, and the
  // last two name no known action.
  const std::vector<Case> cases = {
      {{{"action", "searchSecDocsItems"}}, "content's data is not a list"},
      {{{"action", "searchSecDocsItems"}, {"pids", "f1"}}, "\"pids\": expected list"},
      {{{"action", "searchSecDocsItems"}, {"pageIds", {1}}}, "\"pageIds\": expected a list of texts"},
      {{{"action", "searchAll"}}, "action: searchAll, not found"},
      {Json::object(), "action: null, not found"},
  };
  for (const auto& c : cases) {
    Json reply = call(c.map);
    EXPECT_TRUE(reply["data"].is_null());
    EXPECT_NE(reply["error"].get<std::string>().find(c.fragment), std::string::npos) << reply["error"];
  }
  // Passes text where the argument map belongs, which must be answered with an error like the
  // other cases.
  Json bad = test::run([]() { return execSearchActions(Json::array({"text"})); });
  EXPECT_NE(bad["error"].get<std::string>().find("must be a map"), std::string::npos);
  // Covers all the failed calls above, including the malformed one.
  EXPECT_EQ(loggedErrors(), 0u);
}

TEST_F(SearchActionsTest, AnItemThatIsNotAMapFailsTheListing) {
  // The first item is valid and the second is the number 3. The whole listing fails, and the reply
  // does not fall back to the valid item.
  insertPage(secdocs("s1", std::nullopt, "t", Json::array({{{"name", "ok"}}, 3}), "2024-01-02 00:00:00"));
  Json reply = call({{"action", "searchSecDocsItems"}});
  EXPECT_NE(reply["error"].get<std::string>().find("is not a map"), std::string::npos);
}

}  // namespace
}  // namespace vellari
