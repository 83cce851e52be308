/*
 * Tests the page commands from the action map to the stored record: insert, query, update, delete,
 * search and reading the title of a link. Tests seed pages straight into the local database, call
 * execPageActions and then query the database again, so a reply that looks right cannot hide a
 * wrong write. Pages belong to accounts and may have a folder or another page as parent, and the
 * tests rely on both. Links to pages in the collection are answered from the database, while web
 * pages are read from a local HTTP server started by the test.
 */
#include "components/webview/commands/page.h"

#include "commands_test_support.h"
#include "services/database/page.h"
#include "support/deep_json.h"
#include "support/loopback_http_server.h"

#include <gtest/gtest.h>

namespace vellari {
namespace {

class PageCommandsTest : public test::CommandsDbTest {
 protected:
  static Json call(Json map) { return CommandsDbTest::call(&execPageActions, std::move(map)); }
  // Lists the pages of the current account, so the result depends on the last useAccount call.
  static std::vector<PageModel> pages() { return test::run([]() { return queryPagesDB(); }); }
  // Keeps the order of the list, which lets a test check the sorting along with the selection.
  static std::vector<std::string> ids(const Json& list) {
    std::vector<std::string> out;
    for (const auto& p : list) out.push_back(p["id"]);
    return out;
  }
  static void expectError(const Json& reply, const std::string& fragment) {
    EXPECT_TRUE(reply["data"].is_null()) << reply.dump();
    // The ASSERT leaves this helper when the error is not text, because get<std::string> on the
    // next line would throw for another kind. It does not end the calling test.
    ASSERT_TRUE(reply["error"].is_string()) << reply.dump();
    EXPECT_NE(reply["error"].get<std::string>().find(fragment), std::string::npos) << reply["error"];
  }
  using Ids = std::vector<std::string>;
};

TEST_F(PageCommandsTest, InsertPageStoresUnderTheCurrentAccount) {
  useAccount("u1");
  // The map claims another account as owner; the command must replace that uid with the current
  // one, both in the reply and in the row.
  Json map = makePage("p1", "someone-else", "f1", "Hello").toMap();
  map["action"] = "insertPage";
  Json reply = call(map);
  ASSERT_TRUE(reply["error"].is_null()) << reply.dump();
  EXPECT_EQ(reply["data"]["uid"], "u1");
  EXPECT_EQ(reply["data"]["content"]["titleConfig"]["title"], "Hello");
  // The action key belongs to the call, not to the page, and must not end up in the record.
  EXPECT_FALSE(reply["data"].contains("action"));
  auto stored = pages();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].uid, "u1");
  EXPECT_EQ(stored[0].pid, "f1");
}

TEST_F(PageCommandsTest, InsertPageRefusesBadMapsUnsafeIdsAndOtherAccountsPages) {
  useAccount("u2");
  // Seeded while u2 is current, so that the id "taken" is in use by an account other than the one
  // that later tries to insert it.
  insertPage(makePage("taken", "u2", std::nullopt, "Theirs"));
  useAccount("u1");
  Json noType = makePage("p1", "u1", std::nullopt, "x").toMap();
  noType.erase("type");
  Json badContent = makePage("p1", "u1", std::nullopt, "x").toMap();
  badContent["content"] = "text";
  struct Case {
    Json map;
    std::string fragment;
  };
  // Two maps fail to decode, two ids contain path parts such as "../", and the last id already
  // belongs to u2's page.
  const std::vector<Case> cases = {
      {noType, "Failed to decode (PageModel).type"},
      {badContent, "(PageModel).content"},
      {makePage("../p", "u1", std::nullopt, "x").toMap(), "invalid_path_component"},
      {makePage("a/b", "u1", std::nullopt, "x").toMap(), "invalid_path_component"},
      {makePage("taken", "u1", std::nullopt, "Stolen").toMap(), "page_id_conflict"},
  };
  // Each row is copied so that the action can be added to its map without touching the table.
  for (auto c : cases) {
    c.map["action"] = "insertPage";
    expectError(call(c.map), c.fragment);
  }
  // Checked from both sides: u1 has gained no page, and after the switch u2's page still has its
  // own title.
  EXPECT_TRUE(pages().empty());
  useAccount("u2");
  ASSERT_EQ(pages().size(), 1u);
  EXPECT_EQ(pages()[0].content["titleConfig"]["title"], "Theirs");
}

TEST_F(PageCommandsTest, QueryPageDetail) {
  // The later page is inserted first, so the query without an id cannot find "early" by insertion
  // order alone.
  insertPage(makePage("late", "localuser", std::nullopt, "Late", "2024-02-01 00:00:00"));
  insertPage(makePage("early", "localuser", std::nullopt, "Early", "2024-01-01 00:00:00"));
  EXPECT_EQ(call({{"action", "queryPageDetail"}, {"id", "late"}})["data"]["id"], "late");
  EXPECT_EQ(call({{"action", "queryPageDetail"}})["data"]["id"], "early");  // oldest update first
  EXPECT_EQ(call({{"action", "queryPageDetail"}, {"id", "none"}}),
            (Json{{"error", "page not found"}, {"data", nullptr}}));
  expectError(call({{"action", "queryPageDetail"}, {"id", 3}}), "\"id\": expected text");
}

TEST_F(PageCommandsTest, UpdatePage) {
  insertPage(makePage("p1", "localuser", "f1", "Old"));
  Json content = {{"titleConfig", {{"title", "New"}}}, {"data", Json::array()}};
  // The new content replaces the old as a whole and is not merged: the seeded title_icon is absent
  // from the expected content. The pid "root" moves the page from folder f1 to the top level.
  Json reply = call({{"action", "updatePage"}, {"id", "p1"}, {"content", content},
                     {"text_content", "new text"}, {"pined", true}, {"pid", "root"}});
  ASSERT_TRUE(reply["error"].is_null()) << reply.dump();
  EXPECT_EQ(reply["data"]["content"], content);
  EXPECT_EQ(reply["data"]["pid"], nullptr);
  EXPECT_EQ(reply["data"]["pined"], true);
  EXPECT_EQ(pages()[0].text_content, "new text");
  // The page was seeded with a fixed update time, so a different value proves that the update set
  // a new one.
  EXPECT_NE(pages()[0].utime, "2024-01-01 00:00:00");

  reply = call({{"action", "updatePage"}, {"id", "p1"}, {"pined", nullptr}});
  EXPECT_EQ(reply["data"]["pined"], true);  // null keeps

  // Updating an unknown id answers an error and must not create a page, hence the count of one
  // below.
  EXPECT_EQ(call({{"action", "updatePage"}, {"id", "nope"}, {"text_content", "x"}}),
            (Json{{"error", "page not found"}, {"data", nullptr}}));
  EXPECT_EQ(pages().size(), 1u);
}

TEST_F(PageCommandsTest, WronglyTypedArgumentsFailTheCall) {
  insertPage(makePage("p1", "localuser", std::nullopt, "Same"));
  struct Case {
    Json map;
    std::string fragment;
  };
  // The rows cover required arguments that are missing and arguments of the wrong kind, including
  // a list whose element has the wrong kind, as in folderIds with the number 1.
  const std::vector<Case> cases = {
      {{{"action", "updatePage"}}, "\"id\": expected text, got nothing"},
      {{{"action", "updatePage"}, {"id", 1}}, "\"id\": expected text"},
      {{{"action", "updatePage"}, {"id", "p1"}, {"content", "c"}}, "\"content\": expected map"},
      {{{"action", "updatePage"}, {"id", "p1"}, {"text_content", 2}}, "\"text_content\": expected text"},
      {{{"action", "updatePage"}, {"id", "p1"}, {"pined", "true"}}, "\"pined\": expected boolean"},
      {{{"action", "updatePage"}, {"id", "p1"}, {"pid", 5}}, "\"pid\": expected text"},
      {{{"action", "deletePage"}}, "\"id\": expected text, got nothing"},
      {{{"action", "search"}, {"pageTypes", "doc"}}, "\"pageTypes\": expected list"},
      {{{"action", "search"}, {"folderIds", {1}}}, "\"folderIds\": expected a list of texts"},
      {{{"action", "search"}, {"dateRange", "2024"}}, "\"dateRange\": expected list"},
      {{{"action", "search"}, {"keyword", 3}}, "\"keyword\": expected text"},
      {{{"action", "parseUrlInfo"}, {"url", 3}}, "\"url\": expected text"},
  };
  for (const auto& c : cases) expectError(call(c.map), c.fragment);
  EXPECT_EQ(pages()[0].content["titleConfig"]["title"], "Same");
  // Each rejected call is logged exactly once; the unknown action below is sent after this check
  // and does not enter the count.
  EXPECT_EQ(loggedErrors(), cases.size());
  EXPECT_EQ(call({{"action", "nope"}})["error"], "action: nope, not found");
}

// Copying or printing arguments nested that deep would exhaust the stack; the
// call fails with the invalid-argument error and changes nothing.
TEST_F(PageCommandsTest, ArgumentsNestedTooDeepFailTheCall) {
  insertPage(makePage("p1", "localuser", std::nullopt, "Same"));
  // Both depths are above the limit of 512 levels, one by far and one by less than a hundred.
  for (int levels : {70000, 600}) {
    Json map = {{"action", "updatePage"}, {"id", "p1"}, {"text_content", "t"}};
    map["content"] = test::deepObject(levels, "content");
    // The lambda holds a shared pointer, so copying it copies no nested value, and execPageActions
    // receives the arguments by move. The usual call helper captures the map by value and would
    // copy the whole depth.
    auto args = std::make_shared<Json>(test::callArgs(std::move(map)));
    expectError(test::run([args] { return execPageActions(std::move(*args)); }),
                "Invalid call: the arguments nest deeper than 512 levels");
  }
  EXPECT_EQ(pages()[0].content["titleConfig"]["title"], "Same");
}

TEST_F(PageCommandsTest, QueryFolderPageAndDeletePage) {
  insertFolder("f1", std::nullopt, "Folder");
  // Builds a chain in which p1 lies in the folder, p2 under p1 and p3 under p2, with "other"
  // outside it. Deleting p1 must remove all three levels.
  insertPage(makePage("p1", "localuser", "f1", "Top"));
  insertPage(makePage("p2", "localuser", "p1", "Child"));
  insertPage(makePage("p3", "localuser", "p2", "Grandchild"));
  insertPage(makePage("other", "localuser", std::nullopt, "Other"));
  Json data = call({{"action", "queryFolderPage"}})["data"];
  ASSERT_EQ(data["folders"].size(), 1u);
  EXPECT_EQ(data["folders"][0]["title"], "Folder");
  EXPECT_EQ(data["pages"].size(), 4u);
  EXPECT_TRUE(data["pages"][0].contains("title_icon"));  // the light form

  EXPECT_EQ(call({{"action", "deletePage"}, {"id", "p1"}})["data"], true);
  auto left = pages();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].id, "other");
  // Deleting an id that has no page still answers true.
  EXPECT_EQ(call({{"action", "deletePage"}, {"id", "gone"}})["data"], true);
}

TEST_F(PageCommandsTest, SearchFiltersTheLightList) {
  // The three pages differ in folder, type and month, so a wrong filter shows up as a wrong list
  // of ids. Their create and update times are equal, as makePage sets them.
  PageModel a = makePage("a", "localuser", "f1", "Alpha note", "2024-01-10 00:00:00");
  PageModel b = makePage("b", "localuser", "f2", "Beta", "2024-02-10 00:00:00");
  b.type = "secdocs";
  PageModel c = makePage("c", "localuser", std::nullopt, "Gamma alpha", "2024-03-10 00:00:00");
  for (const auto& p : {a, b, c}) insertPage(p);
  struct Case {
    Json args;
    Ids expected;
  };
  // Results come newest first. The keyword is trimmed and ignores case, so " ALPHA " finds c and
  // a. An empty list restricts nothing. A date range with one entry is open at the end: from
  // February 1 it drops a, dated January 10, and keeps c and b. An empty first entry leaves the
  // start open, and entries that are not dates are ignored.
  const std::vector<Case> cases = {
      {Json::object(), {"c", "b", "a"}},
      {{{"keyword", " ALPHA "}}, {"c", "a"}},
      {{{"pageTypes", {"secdocs"}}}, {"b"}},
      {{{"pageTypes", Json::array()}}, {"c", "b", "a"}},
      {{{"folderIds", {"f1", "f2"}}}, {"b", "a"}},
      {{{"dateRange", {"2024-02-01T00:00:00Z"}}}, {"c", "b"}},
      {{{"dateRange", {"2024-02-01T00:00:00Z", "2024-03-01T00:00:00Z"}}}, {"b"}},
      {{{"dateRange", {"", "2024-02-01T00:00:00Z"}}}, {"a"}},
      {{{"dateRange", {"not a date", 5}}}, {"c", "b", "a"}},
      {{{"dateRange", Json::array()}}, {"c", "b", "a"}},
  };
  for (auto c2 : cases) {
    c2.args["action"] = "search";
    Json reply = call(c2.args);
    ASSERT_TRUE(reply["error"].is_null()) << reply.dump();
    EXPECT_EQ(ids(reply["data"]), c2.expected) << c2.args.dump();
  }
}

TEST_F(PageCommandsTest, ParseUrlInfoForCollectionLinks) {
  PageModel p = makePage("123", "localuser", std::nullopt, "Linked");
  insertPage(p);
  PageModel bare = makePage("bare", "localuser", std::nullopt, "x");
  // This page has no titleConfig, which makes reading its title fail, in contrast to a page that
  // does not exist.
  bare.content = Json{{"data", Json::array()}};
  insertPage(bare);
  struct Case {
    Json url;
    Json reply;
  };
  auto ok = [](Json data) { return Json{{"error", nullptr}, {"data", std::move(data)}}; };
  auto err = [](const char* e) { return Json{{"error", e}, {"data", nullptr}}; };
  const std::vector<Case> cases = {
      {"ftp://x/y/123", ok({{"title", "Linked"}, {"icon", "i-123"}})},
      {"vellari://page/123", ok({{"title", "Linked"}, {"icon", "i-123"}})},
      {"123", ok({{"title", "Linked"}, {"icon", "i-123"}})},
      {"ftp://x", ok({{"title", ""}})},
      {"ftp://x/y/999", ok({{"title", ""}})},
      {"ftp://x/bare", err("invalid url")},
      {"ftp://[nope", err("invalid url")},
      {"", err("url is empty")},
      {nullptr, err("url is empty")},
  };
  for (const auto& c : cases) {
    Json map = {{"action", "parseUrlInfo"}};
    // The null row sends no url key at all, and is answered like empty text.
    if (!c.url.is_null()) map["url"] = c.url;
    EXPECT_EQ(call(map), c.reply) << c.url.dump();
  }
}

TEST_F(PageCommandsTest, ParseUrlInfoReadsWebPages) {
  // Serves one HTML page with a title, a description and an image, and answers 404 for other
  // paths, so the test needs no outside network.
  test::LoopbackHttpServer server([](const test::LoopbackRequest& req) {
    if (req.path() == "/page") {
      return test::LoopbackResponse::text(
          "<html><head><title> Hi </title><meta name=\"description\" content=\"About\">"
          "<meta property=\"og:image\" content=\"http://127.0.0.1/i.png\"></head></html>",
          200, "text/html; charset=utf-8");
    }
    return test::LoopbackResponse::text("missing", 404);
  });
  Json reply = call({{"action", "parseUrlInfo"}, {"url", server.url("/page")}});
  ASSERT_TRUE(reply["error"].is_null()) << reply.dump();
  // The title in the HTML is " Hi ", so the spaces around it must have been trimmed.
  EXPECT_EQ(reply["data"]["title"], "Hi");
  EXPECT_EQ(reply["data"]["description"], "About");
  EXPECT_EQ(reply["data"]["image"], "http://127.0.0.1/i.png");
  EXPECT_TRUE(reply["data"].contains("icon"));
  // A page that answers 404 is not an error for the caller; the reply has just an empty title.
  EXPECT_EQ(call({{"action", "parseUrlInfo"}, {"url", server.url("/missing")}}),
            (Json{{"error", nullptr}, {"data", {{"title", ""}}}}));
}

TEST_F(PageCommandsTest, SearchSecDocsItemsIsForwarded) {
  PageModel s = makePage("s1", "localuser", std::nullopt, "Vault");
  s.type = "secdocs";
  // The items of such a page lie in its content under data; the search lists them and adds the
  // title of the page that holds them.
  s.content["data"] = Json::array({{{"name", "a.pdf"}}});
  insertPage(s);
  Json reply = call({{"action", "searchSecDocsItems"}});
  ASSERT_TRUE(reply["error"].is_null()) << reply.dump();
  ASSERT_EQ(reply["data"]["items"].size(), 1u);
  EXPECT_EQ(reply["data"]["items"][0]["pageTitle"], "Vault");
}

}  // namespace
}  // namespace vellari
