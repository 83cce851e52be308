// The widget and account queries.
#include "services/database/widget.h"

#include "services/database/db_test_support.h"
#include "services/database/user.h"
#include "models/snapshot_model.h"

namespace vellari::test {
namespace {

class WidgetQueriesTest : public DbTest {};

// Two rules of a replace show here: a row already stored keeps its ctime, and of several objects
// with one id only the last is kept.
TEST_F(WidgetQueriesTest, ReplaceKeepsOneWidgetPerIdAndKnownCtimes) {
  // The seeded row carries a ctime that no clock would give now, so a kept ctime can be told from
  // a fresh one.
  sql("INSERT INTO widget_table VALUES ('a', 'localuser', '2020-01-01 00:00:00', 'x', '{}')");
  run([]() -> Task<void> {
    std::vector<Json> list;
    // The id "a" comes twice, so sortIndex 1 must win over 2; the object with the number 3 as its
    // id and the one with no id must leave no row.
    for (auto text : {R"({"id":"a","sortIndex":2})", R"({"id":"b"})", R"({"id":"a","sortIndex":1})",
                      R"({"id":3})", R"({"sortIndex":0})"}) {
      list.push_back(Json::parse(text));
    }
    co_await replaceWidgetsDB(list);
  });
  // Times are compared inside SQL because the new utime is not known to the test. Checking each
  // utime against that of 'b' shows that both rows got one stamp: "a|1|1" has the old ctime,
  // "b|0|1" a new one.
  EXPECT_EQ(sqliteCli(dbPath(), "SELECT id, ctime = '2020-01-01 00:00:00', utime = (SELECT utime FROM "
                                "widget_table WHERE id = 'b'), data FROM widget_table ORDER BY rowid;"),
            "a|1|1|{\"id\":\"a\",\"sortIndex\":1}\nb|0|1|{\"id\":\"b\"}\n");
}

// A replace moves utime only where the data differs as a value, not as text.
TEST_F(WidgetQueriesTest, ReplaceStampsOnlyTheWidgetsWhoseDataChanged) {
  sql("INSERT INTO widget_table VALUES ('same', 'localuser', '2020-01-01 00:00:00', '2020-01-02 00:00:00', "
      "'{\"id\":\"same\",\"cfg\":{\"a\":1,\"b\":2}}')");
  sql("INSERT INTO widget_table VALUES ('edited', 'localuser', '2020-01-01 00:00:00', '2020-01-02 00:00:00', "
      "'{\"id\":\"edited\",\"n\":1}')");
  run([]() -> Task<void> {
    std::vector<Json> list;
    // The same data with its keys in another order, as the web view may send it.
    list.push_back(Json::parse(R"({"cfg":{"b":2,"a":1},"id":"same"})"));
    // Only n changes here, from 1 to 2, which is enough for a new utime while the ctime stays.
    list.push_back(Json::parse(R"({"id":"edited","n":2})"));
    list.push_back(Json::parse(R"({"id":"new"})"));
    co_await replaceWidgetsDB(list);
  });
  // The two flags are "ctime kept" and "utime kept". 'edited' gives 1|0, 'new' has neither old
  // time and gives 0|0, and 'same' gives 1|1 in spite of its reordered keys.
  EXPECT_EQ(sqliteCli(dbPath(), "SELECT id, ctime = '2020-01-01 00:00:00', utime = '2020-01-02 00:00:00' "
                                "FROM widget_table ORDER BY id;"),
            "edited|1|0\nnew|0|0\nsame|1|1\n");
}

// The write works as a compare-and-set: the caller passes the ids and utimes it read, and the rows
// are replaced only if the table still matches that list.
TEST_F(WidgetQueriesTest, SyncDataIsWrittenOnlyWhileTheRowsAreAsRead) {
  sql("INSERT INTO widget_table VALUES ('w', 'localuser', '2020-01-01 00:00:00', '2020-01-02 00:00:00', "
      "'{\"id\":\"w\"}')");
  // Sends the same new data on each call and varies only the expected rows, so a differing result
  // can come only from the comparison.
  auto write = [](std::vector<SnapshotModel> expected) {
    return run([expected]() -> Task<bool> {
      std::vector<Json> list(1, Json::parse(R"({"id":"w","n":1,"utime":"2020-01-03 00:00:00"})"));
      bool written = co_await replaceWidgetSyncDataIfUnchangedDB(list, expected);
      co_return written;
    });
  };
  // Three ways to mismatch: an older utime for 'w', an empty list although a row exists, and a
  // list naming a row 'x' that the table lacks.
  EXPECT_FALSE(write({SnapshotModel{"w", "2020-01-01 00:00:00"}}));
  EXPECT_FALSE(write({}));
  EXPECT_FALSE(write({SnapshotModel{"w", "2020-01-02 00:00:00"}, SnapshotModel{"x", "2020-01-02 00:00:00"}}));
  // A refused write must leave both the time and the data alone, not just return false.
  EXPECT_EQ(sqliteCli(dbPath(), "SELECT utime, data FROM widget_table;"), "2020-01-02 00:00:00|{\"id\":\"w\"}\n");
  EXPECT_TRUE(write({SnapshotModel{"w", "2020-01-02 00:00:00"}}));
  // The utime sent inside the object ends up in the column and is taken out of the stored data.
  EXPECT_EQ(sqliteCli(dbPath(), "SELECT utime, data FROM widget_table;"),
            "2020-01-03 00:00:00|{\"id\":\"w\",\"n\":1}\n");
}

// Widgets with a numeric sortIndex come first in ascending order, fractions included; the rest
// follow in the order they came.
TEST_F(WidgetQueriesTest, OrderIsStableWithNumbersFirst) {
  std::vector<Json> widgets;
  for (auto text : {R"({"id":"n1"})", R"({"id":"s2","sortIndex":2})", R"({"id":"t","sortIndex":"x"})",
                    R"({"id":"s0","sortIndex":0})", R"({"id":"n2"})", R"({"id":"s1","sortIndex":1.5})"}) {
    widgets.push_back(Json::parse(text));
  }
  sortWidgetsBySortIndex(widgets);
  std::string order;
  for (auto& w : widgets) order += w["id"].get<std::string>() + " ";
  // The numbers 0, 1.5 and 2 give s0 s1 s2. The text "x" counts as no number, so t stays between
  // n1 and n2, where it stood in the input.
  EXPECT_EQ(order, "s0 s1 s2 n1 t n2 ");
}

// Enough widgets that share a key for an unstable sort to reorder them
// (small ranges are insertion-sorted, which happens to keep their order).
TEST_F(WidgetQueriesTest, ManyEqualKeysKeepTheirStoredOrder) {
  std::vector<Json> widgets;
  std::vector<std::string> expected[3];
  for (int i = 0; i < 60; ++i) {
    Json w{{"id", "w" + std::to_string(i)}};
    // Since 7 leaves 1 when divided by 3, the groups run 0, 1, 2, 0, 1, 2 and so on, with 20
    // widgets in each.
    int group = (i * 7) % 3;  // interleaves the groups
    // Group 2 gets no sortIndex at all, so the test also covers ties among widgets without a key.
    if (group < 2) w["sortIndex"] = group;
    expected[group == 2 ? 2 : group].push_back(w["id"]);
    widgets.push_back(std::move(w));
  }
  sortWidgetsBySortIndex(widgets);
  std::vector<std::string> order;
  for (auto& w : widgets) order.push_back(w["id"]);
  std::vector<std::string> want;
  // Joining the groups as 0, 1, none gives the one order a stable sort may return, each group
  // still in the order of i.
  for (auto& g : expected) want.insert(want.end(), g.begin(), g.end());
  EXPECT_EQ(order, want);
}

// Sync data keeps the times it brings, unlike a plain replace, and both kinds of write stay within
// the current account.
TEST_F(WidgetQueriesTest, SyncDataCarriesRowTimesAndIsScopedByAccount) {
  run([]() -> Task<void> {
    std::vector<Json> list(1, Json::parse(
        R"({"id":"w","sortIndex":1,"ctime":"2021-01-01 00:00:00","utime":"2021-02-02 00:00:00"})"));
    co_await replaceWidgetSyncDataDB(list);
  });
  // Both times have moved from the object into the columns, and the stored data no longer holds
  // them.
  EXPECT_EQ(sqliteCli(dbPath(), "SELECT ctime, utime, data FROM widget_table;"),
            "2021-01-01 00:00:00|2021-02-02 00:00:00|{\"id\":\"w\",\"sortIndex\":1}\n");
  // Plants a utime inside the data that contradicts the column, to show which of the two a read
  // reports.
  sql("UPDATE widget_table SET data = '{\"id\":\"w\",\"utime\":\"stale\"}'");
  auto sync = run([]() -> Task<std::vector<Json>> { co_return co_await queryWidgetSyncDataDB(); });
  ASSERT_EQ(sync.size(), 1u);
  EXPECT_EQ(sync[0]["utime"], "2021-02-02 00:00:00");
  // The other account now stores and removes a widget with the same id 'w'; neither step may reach
  // the row of localuser.
  useAccount("other");
  run([]() -> Task<void> {
    std::vector<Json> list(1, Json::parse(R"({"id":"w"})"));
    co_await replaceWidgetsDB(list);
  });
  run([]() -> Task<void> { co_await removeWidgetDB("w"); });
  EXPECT_EQ(sqliteCli(dbPath(), "SELECT uid FROM widget_table;"), "localuser\n");
}

// Follows accounts from the one that init creates, through insert and replace, to a delete that
// takes the account's pages and widgets along.
TEST_F(WidgetQueriesTest, AccountsAndTheirData) {
  run([]() -> Task<void> { co_await database().init(); });
  auto users = run([]() -> Task<std::vector<Json>> { co_return co_await queryUsersDB(); });
  // An ASSERT rather than an EXPECT, because the next lines index the first element.
  ASSERT_EQ(users.size(), 1u);
  EXPECT_EQ(users[0]["account_id"], "localuser");
  auto secret = run([]() -> Task<std::string> { co_return co_await queryUserSecretDB(); });
  EXPECT_EQ(secret, users[0]["info"]["secret"].get<std::string>());

  // A record with nothing but an account_id is refused with an exception, so the u2 rows counted
  // later come from the inserts below.
  EXPECT_THROW(run([]() -> Task<void> { co_await insertUserDB(Json::parse(R"({"account_id":"u2"})")); }),
               std::invalid_argument);
  run([]() -> Task<void> {
    co_await insertUserDB(Json::parse(R"({"account_id":"u2","ctime":"9","utime":"9","x":1})"));
    // A second insert for the same account_id replaces the first: there are still two accounts
    // afterwards, and u2 has x = 2.
    co_await insertUserDB(Json::parse(R"({"account_id":"u2","ctime":"9","utime":"9","x":2})"));
  });
  users = run([]() -> Task<std::vector<Json>> { co_return co_await queryUsersDB(); });
  ASSERT_EQ(users.size(), 2u);
  EXPECT_EQ(users[0]["x"], 2);  // "9" sorts after the millisecond text of localuser

  // One page for each account and a widget for u2 only, so the delete has something to remove and
  // something it must spare.
  sql("INSERT INTO page_table VALUES ('p', NULL, 'u2', 't', 't', 0, 'doc', NULL, '{}', NULL, NULL)");
  sql("INSERT INTO page_table VALUES ('q', NULL, 'localuser', 't', 't', 0, 'doc', NULL, '{}', NULL, NULL)");
  sql("INSERT INTO widget_table VALUES ('w', 'u2', 't', 't', '{}')");
  run([]() -> Task<void> { co_await deleteUserAndTotalDataDB("u2"); });
  // What remains is the page 'q', no widget, and the user row of localuser.
  EXPECT_EQ(sqliteCli(dbPath(), "SELECT (SELECT group_concat(id) FROM page_table), (SELECT count(*) FROM "
                                "widget_table), (SELECT group_concat(id) FROM user_table);"),
            "q|0|localuser\n");
  // Asking for the secret of an account without a user row must throw instead of returning an
  // empty text.
  useAccount("nobody");
  EXPECT_ANY_THROW(run([]() -> Task<std::string> { co_return co_await queryUserSecretDB(); }));
}

}  // namespace
}  // namespace vellari::test
