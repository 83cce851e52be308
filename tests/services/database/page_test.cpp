// The page queries, scoped to the current account.
#include "services/database/page.h"

#include "models/snapshot_model.h"
#include "services/database/db_test_support.h"
#include "utils/exception.h"
#include "utils/text.h"

#include <sqlite3.h>

#include <chrono>
#include <functional>

namespace vellari::test {
namespace {

// With the defaults, pages share one utime and differ only in id, so a test that cares about order
// has to pass its own utime. Neither the title nor the text holds a word such as "foo", so a page
// matches a keyword search only where the test means it to.
PageModel page(std::string id, std::optional<std::string> pid = std::nullopt,
               std::string uid = "localuser", std::string utime = "2024-01-01 00:00:00") {
  PageModel p;
  p.id = std::move(id);
  p.uid = std::move(uid);
  p.pid = std::move(pid);
  p.type = "doc";
  p.content = Json::parse(R"({"titleConfig":{"title":"Title","title_icon":"i"},"data":[]})");
  p.text_content = "some text";
  p.ctime = "2024-01-01 00:00:00";
  p.utime = std::move(utime);
  return p;
}

// Keeps the order of the result, so comparing with a plain list also checks the sorting.
std::vector<std::string> ids(const std::vector<PageModel>& pages) {
  std::vector<std::string> out;
  for (const auto& p : pages) out.push_back(p.id);
  return out;
}

class PageQueriesTest : public DbTest {
 protected:
  // insertPageDB stores the page's own uid, so this helper can also plant rows of other accounts.
  // It throws when the id already belongs to an account other than the page's.
  void insert(PageModel p) {
    run([p]() -> Task<void> { co_await insertPageDB(p); });
  }
};

TEST_F(PageQueriesTest, QueryPagesByAccountAndIdInUtimeOrder) {
  auto a = page("a", std::nullopt, "localuser", "2024-01-03 00:00:00");
  a.text_content = std::nullopt;
  insert(a);
  insert(page("b", std::nullopt, "localuser", "2024-01-02 00:00:00"));
  insert(page("c", std::nullopt, "other"));
  auto all = run([]() -> Task<std::vector<PageModel>> { co_return co_await queryPagesDB(); });
  // "a" was inserted first but has the later utime, so the order b, a shows an ascending sort by
  // utime and not the order of insertion.
  EXPECT_EQ(ids(all), (std::vector<std::string>{"b", "a"}));
  auto one = run([]() -> Task<std::vector<PageModel>> { co_return co_await queryPagesDB("a"); });
  ASSERT_EQ(one.size(), 1u);
  // Compares the whole model, so the null text_content set above has to come back as null and not
  // as an empty text.
  EXPECT_EQ(one[0], a);
  // "c" exists, but under another account; asking for it by id gives an empty list, not an error.
  auto none = run([]() -> Task<std::vector<PageModel>> { co_return co_await queryPagesDB("c"); });
  EXPECT_TRUE(none.empty());
}

TEST_F(PageQueriesTest, UpsertsNeverTakeAnotherAccountsRow) {
  insert(page("p1", std::nullopt, "other"));
  auto mine = page("p1");
  mine.text_content = "overwritten";
  EXPECT_THROW(insert(mine), AppException);
  EXPECT_THROW(run([mine]() -> Task<void> { co_await replacePageDB(mine); }), AppException);
  // Reads uid and text together: a refused write may change neither the owner nor the content.
  EXPECT_EQ(sqliteCli(dbPath(), "SELECT uid, text_content FROM page_table;"), "other|some text\n");
  // The account's own row is overwritten in every column, nulls included.
  insert(page("p2"));
  auto again = page("p2");
  again.text_content = std::nullopt;
  again.pined = true;
  insert(again);
  EXPECT_EQ(sqliteCli(dbPath(), "SELECT pined, text_content IS NULL FROM page_table WHERE id = 'p2';"),
            "1|1\n");
  // replacePageDB stores the page under the current account.
  run([]() -> Task<void> { co_await replacePageDB(page("p3", std::nullopt, "someone")); });
  EXPECT_EQ(sqliteCli(dbPath(), "SELECT uid FROM page_table WHERE id = 'p3';"), "localuser\n");
}

TEST_F(PageQueriesTest, UpdateKeepsNullArgumentsAndStoresRootAsNull) {
  insert(page("p", std::string("f1")));
  auto updated = run([]() -> Task<std::optional<PageModel>> {
    PageUpdate u;
    u.id = "p";
    u.pid = "root";
    co_return co_await updatePageDB(u);
  });
  ASSERT_TRUE(updated);
  // "root" given as pid is stored as null, which is how a page gets back to the top level. An
  // unset pid means "keep", so null alone could not ask for that.
  EXPECT_EQ(updated->pid, std::nullopt);
  EXPECT_NE(updated->utime, "2024-01-01 00:00:00");
  run([]() -> Task<void> {
    PageUpdate u;
    u.id = "p";
    u.pid = "f2";
    u.pined = true;
    co_await updatePageDB(u);
    // The second update sets text_content only. The pid and pin written just before must survive
    // it, which gives "f2|1|new".
    PageUpdate v;
    v.id = "p";
    v.text_content = "new";
    co_await updatePageDB(v);
  });
  EXPECT_EQ(sqliteCli(dbPath(), "SELECT pid, pined, text_content FROM page_table;"), "f2|1|new\n");
  auto missing = run([]() -> Task<std::optional<PageModel>> {
    PageUpdate u;
    u.id = "nope";
    co_return co_await updatePageDB(u);
  });
  // An update of an unknown id ends with an empty optional and doesn't throw.
  EXPECT_FALSE(missing);
}

TEST_F(PageQueriesTest, UpdatesOfOnePageThatOverlapKeepEachOthersFields) {
  const int pages = 12;
  for (int i = 0; i < pages; ++i) insert(page("p" + std::to_string(i)));
  // Both updates of each page are started before either completes.
  std::vector<std::future<std::optional<PageModel>>> running;
  // Each page gets two updates of different columns. If an update wrote back a whole row that it
  // had read before the other one finished, one of the two changes would be lost and the count
  // below would fall short of 12.
  for (int i = 0; i < pages; ++i) {
    PageUpdate content;
    content.id = "p" + std::to_string(i);
    content.text_content = "edited";
    PageUpdate pin;
    pin.id = content.id;
    pin.pined = true;
    running.push_back(spawnFuture([content]() { return updatePageDB(content); }));
    running.push_back(spawnFuture([pin]() { return updatePageDB(pin); }));
  }
  // get() waits for the update and rethrows its exception; the check then asks that the optional
  // holds a page.
  for (auto& f : running) EXPECT_TRUE(f.get());
  EXPECT_EQ(sqliteCli(dbPath(), "SELECT count(*) FROM page_table WHERE pined = 1 AND text_content = 'edited';"),
            std::to_string(pages) + "\n");
}

TEST_F(PageQueriesTest, LitePagesFilterByKeywordTitleAndFolder) {
  auto a = page("a", std::string("root"));
  // Without a text, the page can only be found through its title.
  a.text_content = std::nullopt;
  a.content["titleConfig"]["title"] = "My FOO page";
  insert(a);
  insert(page("b"));
  insert(page("c", std::string("f1")));
  auto byKeyword = run([]() -> Task<std::vector<Json>> {
    LitePagesQuery q;
    // The blanks around the keyword are dropped and case is ignored, so "  Foo " finds "My FOO
    // page".
    q.keyword = "  Foo ";
    co_return co_await queryLitePagesDB(q);
  });
  ASSERT_EQ(byKeyword.size(), 1u);
  // The text comparison also fixes the order of the keys, and shows that a pid stored as "root" is
  // handed out as "root" and not turned into null.
  EXPECT_EQ(byKeyword[0].dump(),
            R"({"id":"a","pid":"root","uid":"localuser","title":"My FOO page","title_icon":"i","type":"doc","pined":false,"ctime":"2024-01-01 00:00:00","utime":"2024-01-01 00:00:00"})");
  // "root" is the top level, whether stored as null or as "root".
  auto top = run([]() -> Task<std::vector<Json>> {
    LitePagesQuery q;
    q.folderIds = std::vector<std::string>(1, "root");
    co_return co_await queryLitePagesDB(q);
  });
  // The two are "a", stored with "root", and "b", stored with null. "c" lies in f1 and is left
  // out.
  EXPECT_EQ(top.size(), 2u);
  auto inF1 = run([]() -> Task<std::vector<Json>> {
    LitePagesQuery q;
    q.folderIds = std::vector<std::string>(1, "f1");
    co_return co_await queryLitePagesDB(q);
  });
  ASSERT_EQ(inF1.size(), 1u);
  EXPECT_EQ(inF1[0]["id"], "c");
}

// The database's page search and the search group fold case alike: a
// keyword typed in either case finds German, Greek and Cyrillic titles and
// texts in the other.
TEST_F(PageQueriesTest, LitePagesMatchKeywordsInAnyCaseOfEveryScript) {
  struct Case {
    const char* id;
    const char* title;
    const char* text;
  } pages[] = {
      {"de", "Über die Berge", "Die STRAẞE nach ÄGYPTEN"},
      {"el", "ΟΔΥΣΣΕΙΑ", "το ταξίδι του Ὀδυσσέα"},
      {"ru", "Заметки", "Поездка в МОСКВУ"},
      {"en", "Plain", "nothing else"},
  };
  // One page for each script, with different words in title and text, so a keyword has to find its
  // page through one particular column. For example, "über" is only in the German title and
  // "ägypten" only in its text.
  for (const auto& c : pages) {
    auto p = page(c.id);
    p.content["titleConfig"]["title"] = c.title;
    p.text_content = std::string(c.text);
    insert(p);
  }
  struct Search {
    const char* keyword;
    std::vector<std::string> ids;
  } searches[] = {
      {"über", {"de"}},       {"ÜBER", {"de"}},    {"ägypten", {"de"}}, {"straße", {"de"}},
      {"οδυσσεια", {"el"}},   {"ΤΑΞΊΔΙ", {"el"}},  {"москву", {"ru"}},  {"ЗАМЕТКИ", {"ru"}},
      {"  пОеЗдКа ", {"ru"}}, {"PLAIN", {"en"}},
  };
  for (const auto& s : searches) {
    auto got = run([keyword = std::string(s.keyword)]() -> Task<std::vector<Json>> {
      LitePagesQuery q;
      q.keyword = keyword;
      co_return co_await queryLitePagesDB(q);
    });
    std::vector<std::string> found;
    for (const auto& m : got) found.push_back(m["id"].get<std::string>());
    // All these pages share one utime, so their order among each other means nothing here.
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, s.ids) << "keyword '" << s.keyword << "'";
  }
}

// The page list as the plain reading of every column gives it: each content
// parsed whole, the keyword matched in text_content, else in the title,
// both with case folded as the search group folds it.
std::vector<Json> litePagesReadWhole(std::string keyword) {
  return run([keyword]() -> Task<std::vector<Json>> {
    // Only the stored texts are folded; the keyword is compared as it comes. Callers must
    // therefore pass it trimmed and in lower case, or nothing would match.
    auto lower = [](const std::string& s) { return lowerText(s); };
    // Gives "" when titleConfig is missing or is no object, and when the key is missing or null.
    // Any other value is returned in its own JSON kind, so a title of true stays a boolean.
    auto member = [](const Json& content, const char* key) -> Json {
      auto tc = content.find("titleConfig");
      if (tc == content.end() || !tc->is_object()) return "";
      auto v = tc->find(key);
      return v == tc->end() || v->is_null() ? Json("") : *v;
    };
    // The job refers to locals of this coroutine, which stay alive because the coroutine awaits
    // the job before it returns.
    std::function<std::vector<Json>(Connection&)> job = [&](Connection& c) {
      std::vector<Json> out;
      auto rows = c.query(
          "SELECT * FROM page_table WHERE uid = 'localuser' ORDER BY page_table.utime DESC");
      for (auto& r : rows) {
        const SqlValue& text = r["text_content"];
        const SqlValue& stored = r["content"];
        Json content = isSqlNull(stored) ? Json::object() : MapConverter::fromSql(std::get<std::string>(stored));
        Json title = member(content, "title");
        if (!keyword.empty()) {
          // A title that is no string is searched in its JSON form: 12345 is found by "23", and
          // {"a":[true,"foo"]} by "foo" as well as by "true".
          std::string titleText = title.is_string() ? title.get<std::string>() : title.dump();
          bool match = !isSqlNull(text) && lower(std::get<std::string>(text)).find(keyword) != std::string::npos;
          if (!match && lower(titleText).find(keyword) == std::string::npos) continue;
        }
        // The members are added in the order the query uses, since the results are compared as
        // dumped text.
        Json m = Json::object();
        m["id"] = r.text("id");
        m["pid"] = isSqlNull(r["pid"]) ? Json() : Json(r.text("pid"));
        m["uid"] = r.text("uid");
        m["title"] = title;
        m["title_icon"] = member(content, "title_icon");
        m["type"] = r.text("type");
        m["pined"] = r.integer("pined") != 0;
        m["ctime"] = r.text("ctime");
        m["utime"] = r.text("utime");
        out.push_back(std::move(m));
      }
      return out;
    };
    auto out = co_await database().withConnection<std::vector<Json>>(std::move(job));
    co_return out;
  });
}

// The compact page list of a query, each row made into its map; checks on
// the way that the callback saw every row as it joined, and that each row's
// texts are those of its map.
std::vector<Json> litePageListMaps(LitePagesQuery query) {
  std::vector<std::size_t> joined;
  LitePageList list = run([&]() -> Task<LitePageList> {
    std::function<void(const LitePageList&, std::size_t)> onRow = [&joined](const LitePageList& l, std::size_t i) {
      // The size is already i + 1 when the callback runs, so the row it is told about can be read
      // from the list at once.
      EXPECT_EQ(i + 1, l.size());
      joined.push_back(i);
    };
    co_return co_await queryLitePageListDB(query, std::move(onRow));
  });
  std::vector<Json> maps;
  for (std::size_t i = 0; i < list.size(); ++i) {
    // at() throws if the callback ran for fewer rows than the list holds; the size check after the
    // loop catches extra calls.
    EXPECT_EQ(joined.at(i), i);
    Json m = list.map(i);
    EXPECT_EQ(m["id"], std::string(list.text(i, LitePageList::id)));
    EXPECT_EQ(m["pid"].is_null(), !list.hasPid(i));
    EXPECT_EQ(m["pined"], list.pined(i));
    EXPECT_EQ(m["utime"], std::string(list.text(i, LitePageList::utime)));
    // Title and icon may hold any JSON value. nonText() has to return null exactly when the map's
    // value is a string, and only then is text() compared with it.
    for (auto f : {LitePageList::title, LitePageList::titleIcon}) {
      const Json& v = m[f == LitePageList::title ? "title" : "title_icon"];
      const Json* other = list.nonText(i, f);
      EXPECT_EQ(other == nullptr, v.is_string()) << m.dump();
      if (!other) {
        EXPECT_EQ(v, std::string(list.text(i, f)));
      }
    }
    maps.push_back(std::move(m));
  }
  EXPECT_EQ(joined.size(), list.size());
  return maps;
}

TEST_F(PageQueriesTest, LitePagesAreWhatReadingWholeRowsGives) {
  // Titles of every JSON kind, contents without a title, NULL text, ties in
  // utime, non-ASCII text and escapes, another account's page.
  struct Row {
    const char* id;
    const char* pid;
    const char* utime;
    const char* text;
    const char* content;
  } rows[] = {
      {"s", nullptr, "2024-05-01", "Plain FOO text", R"({"titleConfig":{"title":"Str","title_icon":"x"}})"},
      {"n", "f1", "2024-05-02", nullptr, R"({"titleConfig":{"title":1.50,"title_icon":null},"data":[1,2]})"},
      {"o", nullptr, "2024-05-02", "x", R"({"data":{"titleConfig":1},"titleConfig":{"title":{"a":[true,"foo"]}}})"},
      {"b", "f2", "2024-05-02", "ÄFOO", R"({"titleConfig":{"title":true}})"},
      {"e", nullptr, "2024-05-03", "", R"({"titleConfig":{"title":"x\u0041\"foo\\"}})"},
      {"m", nullptr, "2024-05-02", "none", R"({"other":1})"},
      {"t", nullptr, "2024-04-01", "none", R"({"titleConfig":"foo"})"},
      {"z", nullptr, "2024-05-02", "none", R"({"titleConfig":null})"},
      {"k", nullptr, "2024-05-04", "FoO", "{}"},
      {"u", nullptr, "2024-05-02", "123", R"({"titleConfig":{"title":12345}})"},
      // A repeated titleConfig (the last counts), an escaped key, numbers
      // the reader takes as floats, a byte order mark.
      {"r", nullptr, "2024-05-05", "", R"({"titleConfig":{"title":"old"},"titleConfig":{"title":"foo new"}})"},
      {"x", nullptr, "2024-05-05", "", R"({"w":[1.25e3,-0.5,123456789012345678901],"title\u0043onfig":{"title":"FOO"}})"},
      {"y", nullptr, "2024-05-06", "", "\xEF\xBB\xBF{\"titleConfig\":{\"title\":\"bom\"}}"},
  };
  for (const auto& r : rows) {
    // Puts quotes around a text without escaping any inside it, so the rows above must not contain
    // a single quote.
    auto q = [](const char* v) { return v ? "'" + std::string(v) + "'" : std::string("NULL"); };
    // Written with plain SQL so that the content stays byte for byte as given. Passing it through
    // the JSON type first would lose the repeated key, the escapes and the byte order mark.
    sql("INSERT INTO page_table VALUES (" + q(r.id) + ", " + q(r.pid) + ", 'localuser', '2024-01-01', " +
        q(r.utime) + ", 0, 'doc', " + q(r.text) + ", " + q(r.content) + ", NULL, NULL)");
  }
  sql("INSERT INTO page_table VALUES ('other', NULL, 'someone', '2024-01-01', '2024-06-01', 1, 'doc', "
      "'foo', '{}', NULL, NULL)");
  // Each keyword aims at a certain form of value: "23" at the title 12345, "1.5" at the number
  // written 1.50, "true" at a boolean title, and the last one at a title whose JSON text holds
  // escapes. All are in lower case, as litePagesReadWhole needs.
  for (std::string keyword : {"", "foo", "23", "äfoo", "1.5", "true", "xa\"foo\\"}) {
    auto got = run([keyword]() -> Task<std::vector<Json>> {
      LitePagesQuery q;
      q.keyword = keyword;
      co_return co_await queryLitePagesDB(q);
    });
    auto expected = litePagesReadWhole(keyword);
    // Comparing the dumps also compares the order, so rows with the same utime have to come out in
    // the same sequence both ways.
    EXPECT_EQ(Json(got).dump(), Json(expected).dump()) << "keyword '" << keyword << "'";
    // The seven are s, b and k by their text and o, e, r and x by their title. "t" is not among
    // them, as its titleConfig is the string "foo" and not an object, and the other account's
    // "foo" page is left out too.
    if (keyword == "foo") EXPECT_EQ(got.size(), 7u);
    LitePagesQuery q;
    q.keyword = keyword;
    EXPECT_EQ(Json(litePageListMaps(q)).dump(), Json(expected).dump()) << "keyword '" << keyword << "'";
  }
}

TEST_F(PageQueriesTest, LitePagesFailOnContentThatIsNoMap) {
  insert(page("good"));
  // An array is valid JSON but no map. The one bad row makes the whole list fail, although "good"
  // could be read; it is not skipped.
  sql("INSERT INTO page_table VALUES ('bad', NULL, 'localuser', '2024-01-01', '2024-01-02', 0, 'doc', "
      "NULL, '[1, 2]', NULL, NULL)");
  auto list = [] {
    return run([]() -> Task<std::vector<Json>> { co_return co_await queryLitePagesDB(); });
  };
  auto compact = [] {
    LitePagesQuery all;
    return litePageListMaps(all);
  };
  EXPECT_THROW(list(), JsonMapTypeError);
  EXPECT_THROW(compact(), JsonMapTypeError);
  // Now the content is cut off in the middle, so it fails in the parser, with a different
  // exception than the array gave.
  sql("UPDATE page_table SET content = '{\"titleConfig\": ' WHERE id = 'bad'");
  EXPECT_THROW(list(), Json::parse_error);
  EXPECT_THROW(compact(), Json::parse_error);
}

// Columns that hold blobs or numbers where texts belong, as a foreign file
// may: the compact list gives the maps' values.
TEST_F(PageQueriesTest, ThePageListsAgreeOnOddColumns) {
  insert(page("good", std::string("f1")));
  sql("INSERT INTO page_table VALUES (X'626C6F62', X'6631', 'localuser', X'323032342D30312D3031', "
      "'2024-01-02', 1, X'646F63', NULL, '{}', NULL, NULL)");
  // Numbers stand in the columns for pid, ctime, pined and type, and the icon is an object without
  // any title beside it. The uid is ordinary text in both odd rows, so the account filter still
  // finds them.
  sql("INSERT INTO page_table VALUES ('num', 12, 'localuser', 20240101, '2024-01-03', 1.0, 7, NULL, "
      "'{\"titleConfig\":{\"title_icon\":{\"k\":[1]}}}', NULL, NULL)");
  auto maps = run([]() -> Task<std::vector<Json>> { co_return co_await queryLitePagesDB(); });
  ASSERT_EQ(maps.size(), 3u);
  const LitePagesQuery all;
  // Here the map query is the reference, so this test fixes that both lists agree, not which texts
  // the odd values turn into.
  EXPECT_EQ(Json(litePageListMaps(all)).dump(), Json(maps).dump());
}

// A long list spans many blocks: the texts a row's callback saw are still
// where they were once the list is complete and handed over.
TEST_F(PageQueriesTest, ThePageListsTextsStayWhereTheyLie) {
  constexpr int kPages = 3000;
  // One transaction spares a commit for each of the 3000 inserts. It only works as long as sql()
  // keeps using the same connection from call to call.
  sql("BEGIN");
  for (int i = 0; i < kPages; ++i) {
    const std::string id = "p" + std::to_string(i);
    // The titles have 100 to 149 filler letters and end in the id, so they differ in length and
    // none equals another. Row 57, for example, has 107 letters followed by "p57".
    sql("INSERT INTO page_table VALUES ('" + id + "', NULL, 'localuser', '2024-01-01', '2024-01-01 00:00:00', 0, "
        "'doc', NULL, '{\"titleConfig\":{\"title\":\"" + std::string(100 + i % 50, 't') + id + "\"}}', NULL, NULL)");
  }
  sql("COMMIT");
  // These are views and not copies: if the list moved its texts while it grew, they would point at
  // memory no longer in use.
  std::vector<std::pair<std::string_view, std::string_view>> seen;
  LitePageList list = run([&]() -> Task<LitePageList> {
    std::function<void(const LitePageList&, std::size_t)> onRow = [&seen](const LitePageList& l, std::size_t i) {
      seen.emplace_back(l.text(i, LitePageList::id), l.text(i, LitePageList::title));
    };
    LitePagesQuery all;
    co_return co_await queryLitePageListDB(std::move(all), std::move(onRow));
  });
  // Moving the list must hand over its storage as it is; the views taken during the query are
  // checked against the moved list.
  LitePageList moved = std::move(list);
  ASSERT_EQ(moved.size(), static_cast<std::size_t>(kPages));
  ASSERT_EQ(seen.size(), moved.size());
  for (std::size_t i = 0; i < moved.size(); ++i) {
    const Json m = moved.map(i);
    ASSERT_EQ(seen[i].first, m["id"].get<std::string>());
    ASSERT_EQ(seen[i].second, m["title"].get<std::string>());
    // Equal text alone could come from a copy, so the addresses are compared as well.
    ASSERT_EQ(seen[i].first.data(), moved.text(i, LitePageList::id).data());
  }
}

// Collects the text of every statement the app's connection runs.
int collectStatement(unsigned, void* out, void* stmt, void*) {
  static_cast<std::vector<std::string>*>(out)->push_back(sqlite3_sql(static_cast<sqlite3_stmt*>(stmt)));
  return 0;
}

// The page list reads the titles out of the index on exactly the expression
// it selects, in the index's order: no content is read or sorted, and the
// title function is never called, with or without a keyword or filters.
TEST_F(PageQueriesTest, ThePageListReadsItsTitlesFromTheIndex) {
  for (int i = 0; i < 20; ++i) insert(page("p" + std::to_string(i), std::string("f1")));
  std::vector<std::string> statements;
  std::function<int(Connection&)> trace = [&statements](Connection& c) {
    // The connection keeps the bare address of the vector, so the trace has to be taken off again
    // before the vector goes out of scope.
    return sqlite3_trace_v2(c.raw(), SQLITE_TRACE_STMT, collectStatement, &statements);
  };
  run([&]() -> Task<void> { co_await database().withConnection<int>(trace); });
  // The first query has no filter, and the others add a keyword, folders with a type, or a start
  // date at the clock's epoch. Each filter lets all 20 pages through, so the number of results is
  // the same for all four.
  std::vector<LitePagesQuery> queries(4);
  queries[1].keyword = "title";
  queries[2].folderIds = std::vector<std::string>{"f1", "root"};
  queries[2].pageTypes = std::vector<std::string>{"doc"};
  queries[3].startDate = std::chrono::system_clock::time_point{};
  for (const auto& q : queries) {
    auto got = run([q]() -> Task<std::vector<Json>> { co_return co_await queryLitePagesDB(q); });
    EXPECT_EQ(got.size(), 20u);
    if (!got.empty()) EXPECT_EQ(got[0]["title"], "Title");
  }
  std::function<int(Connection&)> untrace = [](Connection& c) {
    return sqlite3_trace_v2(c.raw(), 0, nullptr, nullptr);
  };
  // Ends the trace before the plans are asked for, so the EXPLAIN statements below are not
  // recorded too.
  run([&]() -> Task<void> { co_await database().withConnection<int>(untrace); });
  std::vector<std::string> lists;
  for (const auto& sql : statements) {
    // The connection may run other statements meanwhile; only those that select the title
    // expression name this function. There must be exactly one for each query.
    if (sql.find("page_title_holder") != std::string::npos) lists.push_back(sql);
  }
  ASSERT_EQ(lists.size(), queries.size());
  for (const auto& sql : lists) {
    std::function<std::string(Connection&)> plan = [sql](Connection& c) {
      std::string out;
      // Both forms of EXPLAIN only describe the statement and don't run it, so the recorded text
      // works with its placeholders unbound. The first form names the index and any extra sorting.
      for (const auto& row : c.query("EXPLAIN QUERY PLAN " + sql)) out += row.text("detail") + "\n";
      for (const auto& row : c.query("EXPLAIN " + sql)) {
        const auto& p4 = row["p4"];
        // The second form lists the bytecode. An instruction that calls a function names it in p4,
        // so a hit here means that the title would be computed for the row and not read from the
        // index.
        if (!isSqlNull(p4) && sqlValueToString(p4).find("page_title_holder") != std::string::npos) {
          out += "calls " + row.text("opcode") + " " + sqlValueToString(p4) + "\n";
        }
      }
      return out;
    };
    std::string got = run([&]() -> Task<std::string> { co_return co_await database().withConnection<std::string>(plan); });
    // The text up to "uid=?" shows a search in the index by account and not a scan of all of it.
    // SQLite reports a separate sorting step as "TEMP B-TREE", which must not appear.
    EXPECT_NE(got.find("USING INDEX page_table_list (uid=?"), std::string::npos) << sql << "\n" << got;
    EXPECT_EQ(got.find("TEMP B-TREE"), std::string::npos) << sql << "\n" << got;
    EXPECT_EQ(got.find("calls "), std::string::npos) << sql << "\n" << got;
  }
}

TEST_F(PageQueriesTest, DateBoundsUseTheStandardText) {
  using namespace std::chrono;
  // The microseconds don't fit into three digits, so six are written. A time of whole
  // milliseconds, as in the next check, gets three: 1 ms becomes ".001".
  auto t = sys_days(2024y / 3 / 5) + 7h + 8min + 9s + 123456us;
  EXPECT_EQ(dateTimeBoundText(t), "2024-03-05 07:08:09.123456Z");
  EXPECT_EQ(dateTimeBoundText(sys_days(2024y / 3 / 5) + 1ms), "2024-03-05 00:00:00.001Z");
}

TEST_F(PageQueriesTest, ByPidsTreatsRootAsTopLevelAndKeywordsLiterally) {
  auto top = page("top");
  top.text_content = "alpha";
  insert(top);
  auto cleared = page("cleared", std::string("root"));
  cleared.text_content = "100% beta";
  insert(cleared);
  auto inF1 = page("in-f1", std::string("f1"));
  inF1.text_content = "gamma";
  insert(inF1);
  insert(page("in-f2", std::string("f2")));
  auto query = [](std::vector<std::string> kw, std::optional<std::vector<std::string>> pids) {
    return run([kw, pids]() -> Task<std::vector<PageModel>> {
      co_return co_await queryPagesByPidsAndPageIdsDB(kw, std::nullopt, "", pids);
    });
  };
  auto sorted = [](std::vector<std::string> v) {
    // The query's order is not what this test is about, and the pages share one utime.
    std::sort(v.begin(), v.end());
    return v;
  };
  EXPECT_EQ(sorted(ids(query({}, std::vector<std::string>{"root"}))),
            (std::vector<std::string>{"cleared", "top"}));
  // The blank before "root" is trimmed, so it still means the top level; a page matches if it lies
  // in any one of the folders.
  EXPECT_EQ(sorted(ids(query({}, std::vector<std::string>{" root", "f1"}))),
            (std::vector<std::string>{"cleared", "in-f1", "top"}));
  // One matching keyword is enough, and case is ignored. The blank keyword has to be dropped:
  // "100% beta" and "some text" both contain a space, so otherwise all four pages would be found.
  EXPECT_EQ(sorted(ids(query({"ALPHA", "gamma", " "}, std::nullopt))),
            (std::vector<std::string>{"in-f1", "top"}));
  // "%" and "_" are matched as themselves.
  EXPECT_EQ(ids(query({"0%"}, std::nullopt)), (std::vector<std::string>{"cleared"}));
  // Taken as a wildcard, "_" would let this keyword match the "alp" in "alpha".
  EXPECT_TRUE(query({"a_p"}, std::nullopt).empty());
  // Alone, an unescaped "%" or "_" would match every page.
  EXPECT_EQ(ids(query({"%"}, std::nullopt)), (std::vector<std::string>{"cleared"}));
  EXPECT_TRUE(query({"_"}, std::nullopt).empty());
}

TEST_F(PageQueriesTest, DeleteTakesTheSubtreeAndStopsAtCycles) {
  insert(page("p1"));
  insert(page("p2", std::string("p1")));
  insert(page("p3", std::string("p2")));
  // x and y are each other's parent. Deleting x has to remove both and come to an end, so the walk
  // must not visit a page twice.
  insert(page("x", std::string("y")));
  insert(page("y", std::string("x")));
  insert(page("other", std::string("p1"), "someone"));
  run([]() -> Task<void> {
    co_await deletePageDB("p1");
    co_await deletePageDB("x");
    // An id that doesn't exist is no error: an exception here would leave the coroutine and fail
    // the test.
    co_await deletePageDB("missing");
  });
  // "other" has the deleted p1 as its parent but belongs to another account, so the walk must not
  // take it.
  EXPECT_EQ(sqliteCli(dbPath(), "SELECT id FROM page_table;"), "other\n");
}

TEST_F(PageQueriesTest, SnapshotsListIdAndUtime) {
  insert(page("a", std::nullopt, "localuser", "2024-02-02 00:00:00"));
  insert(page("b", std::nullopt, "someone"));
  auto snaps = run([]() -> Task<std::vector<SnapshotModel>> { co_return co_await queryPageSnapshotDB(); });
  // The list holds the current account's page alone, reduced to id and utime; "b" is left out
  // because of its uid.
  EXPECT_EQ(snaps, (std::vector<SnapshotModel>{{"a", "2024-02-02 00:00:00"}}));
}

}  // namespace
}  // namespace vellari::test
