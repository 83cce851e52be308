// The typed table layer: value sets, the JSON-map converter, validation and
// the manager operations.
#include "services/database/db_test_support.h"

#include <algorithm>

namespace vellari::test {
namespace {

// pid, text_content, content_snapshot and external are not set and so count as absent. The content
// has its keys in non-alphabetical order and a nested null, which shows whether the stored text
// keeps both.
PageTableCompanion newPage(std::string id) {
  return PageTableCompanion{.id = id, .uid = "u", .ctime = "c", .utime = "t", .pined = false,
                            .type = "doc", .content = Json::parse(R"({"z":1,"a":[1.5,{"k":null}]})")};
}

class TableLayerTest : public DbTest {};

TEST_F(TableLayerTest, AbsentAndNullValuesOfNullableColumns) {
  run([]() -> Task<void> {
    auto m = database().managers().pageTable();
    co_await m.create(newPage("absent"));
    auto nulls = newPage("nulls");
    // An empty optional makes the value present and null, which is not the same as leaving it
    // unset. An insert stores NULL either way; only an update tells them apart.
    nulls.pid = std::optional<std::string>();
    nulls.external = std::optional<JsonMap>();
    co_await m.create(nulls);
    auto full = newPage("full");
    full.pid = std::string("f");
    full.text_content = std::string("x");
    co_await m.create(full);
    // Absent keeps a column, a present null clears it.
    PageTableCompanion change{.text_content = std::optional<std::string>()};
    const auto& t = database().pageTable;
    // pid is absent in the change, so "full" must still show a text there, while its text_content
    // turns into null.
    co_await stmt::update<PageTableTable>(database(), t.id.equals("full"), change);
  });
  EXPECT_EQ(sqliteCli(dbPath(), "SELECT id, typeof(pid), typeof(text_content), typeof(content_snapshot), "
                                "typeof(external), content FROM page_table ORDER BY id;"),
            "absent|null|null|null|null|{\"z\":1,\"a\":[1.5,{\"k\":null}]}\n"
            "full|text|null|null|null|{\"z\":1,\"a\":[1.5,{\"k\":null}]}\n"
            "nulls|null|null|null|null|{\"z\":1,\"a\":[1.5,{\"k\":null}]}\n");
  auto rows = run([]() -> Task<std::vector<PageTableData>> {
    co_return co_await database().managers().pageTable().get();
  });
  ASSERT_EQ(rows.size(), 3u);
  auto json = rows[0].toJson();
  EXPECT_TRUE(json["pined"].is_boolean());
  EXPECT_EQ(json["content"].dump(), R"({"z":1,"a":[1.5,{"k":null}]})");
  EXPECT_TRUE(json["external"].is_null());
  // The first 36 characters end right after "pid: null,". The query names no order, so these
  // checks rely on the first row inserted, "absent", coming back first.
  EXPECT_EQ(rows[0].toString().substr(0, 36), "PageTableData(id: absent, pid: null,");
}

// The JSON-map columns of a row read as each holds, whether their texts are
// the same, differ, or some are null.
TEST_F(TableLayerTest, MapColumnsOfARowReadAsEachHolds) {
  const Json a = Json::parse(R"({"z":1,"a":[1.5,{"k":null}]})");
  const Json b = Json::parse(R"({"z":2})");
  struct Case {
    const char* id;
    Json content;
    std::optional<JsonMap> snapshot;
    std::optional<JsonMap> external;
  };
  // Each of the two optional columns equals the content in some cases, and differs from it or is
  // null in others. A value wrongly taken over from a neighbouring column would therefore show up.
  const Case cases[] = {
      {"all-same", a, a, a},        {"snapshot-differs", a, b, a}, {"snapshot-null", a, std::nullopt, a},
      {"external-null", a, a, std::nullopt}, {"external-differs", a, a, b}, {"only-content", b, std::nullopt, std::nullopt},
  };
  run([&]() -> Task<void> {
    auto m = database().managers().pageTable();
    for (const Case& c : cases) {
      auto page = newPage(c.id);
      page.content = c.content;
      page.content_snapshot = c.snapshot;
      page.external = c.external;
      co_await m.create(page);
    }
  });
  auto rows = run([]() -> Task<std::vector<PageTableData>> {
    co_return co_await database().managers().pageTable().get();
  });
  ASSERT_EQ(rows.size(), std::size(cases));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // Looked up by id, as the query asks for no order.
    auto row = std::find_if(rows.begin(), rows.end(), [&](const PageTableData& r) { return r.id == c.id; });
    ASSERT_NE(row, rows.end());
    EXPECT_EQ(row->content, c.content);
    EXPECT_EQ(row->content_snapshot, c.snapshot);
    EXPECT_EQ(row->external, c.external);
  }
}

TEST_F(TableLayerTest, InvalidDataFailsBeforeAnySql) {
  // ctime and utime are left out although the table requires them. rowid is absent too, but the
  // message doesn't complain about it.
  UserTableCompanion missing{.id = "x", .data = Json::object()};
  try {
    run([missing]() -> Task<void> { co_await database().managers().userTable().create(missing); });
    // Reached only when create() accepts the data. The exception is caught by hand because its
    // full text is compared.
    ADD_FAILURE() << "inserted";
  } catch (const InvalidDataException& e) {
    EXPECT_EQ(std::string(e.what()),
              "Sorry, UserTableCompanion(id: Value(x), ctime: Value.absent(), utime: Value.absent(), "
              "data: Value({}), rowid: Value.absent()) cannot be used for that because: \n"
              "\u2022 ctime: This value was required, but isn't present\n"
              "\u2022 utime: This value was required, but isn't present\n");
  }
  // The check runs before the database is opened, so not even the file may exist.
  EXPECT_FALSE(std::filesystem::exists(dbPath()));
}

// Rows decoded on the worker or by the caller: the same values, the same
// failures.
TEST_F(TableLayerTest, MapColumnsMustHoldObjects) {
  // The updates below need a row to work on, and init() leaves one in user_table.
  run([]() -> Task<void> { co_await database().init(); });
  for (auto decodeOn : {stmt::DecodeOn::worker, stmt::DecodeOn::caller}) {
    SCOPED_TRACE(decodeOn == stmt::DecodeOn::worker ? "decoded on the worker" : "decoded by the caller");
    auto select = [decodeOn] {
      return run([decodeOn]() -> Task<std::vector<UserTableData>> {
        std::vector<OrderingTerm> order;
        co_return co_await stmt::select<UserTableTable>(database(), std::nullopt, std::move(order), decodeOn);
      });
    };
    // Also resets the column for the second pass, since the first one ends with a text that can't
    // be parsed.
    sql("UPDATE user_table SET data = '{}'");
    EXPECT_EQ(select().at(0).data, Json::object());
    sql("UPDATE user_table SET data = '[]'");
    // '[]' parses well but is an array, so it fails on its type and not in the parser.
    EXPECT_THROW(select(), JsonMapTypeError);
    sql("UPDATE user_table SET data = ''");
    EXPECT_THROW(select(), Json::parse_error);
  }
}

TEST_F(TableLayerTest, ReplaceAndSingleRows) {
  run([]() -> Task<void> { co_await database().init(); });
  auto row = run([]() -> Task<UserTableData> {
    // getSingle() depends on there being exactly one row, the one init() created.
    co_return co_await database().managers().userTable().getSingle();
  });
  auto changed = row;
  changed.utime = "later";
  auto ghost = row;
  ghost.id = "ghost";
  auto results = run([changed, ghost]() -> Task<std::pair<bool, bool>> {
    auto m = database().managers().userTable();
    bool a = co_await m.replace(changed);
    // No row has the id "ghost", so replace() reports false and doesn't insert it; the single line
    // read below confirms that the table still has one row.
    bool b = co_await m.replace(ghost);
    co_return std::make_pair(a, b);
  });
  EXPECT_TRUE(results.first);
  EXPECT_FALSE(results.second);
  EXPECT_EQ(sqliteCli(dbPath(), "SELECT utime FROM user_table;"), "later\n");
  auto none = run([]() -> Task<bool> {
    auto r = co_await database()
                 .managers()
                 .userTable()
                 .filter([](const UserTableTable& t) { return t.id.equals("nope"); })
                 .getSingleOrNull();
    co_return r.has_value();
  });
  EXPECT_FALSE(none);
  EXPECT_THROW(run([]() -> Task<void> {
                 co_await database()
                     .managers()
                     .userTable()
                     .filter([](const UserTableTable& t) { return t.id.equals("nope"); })
                     .getSingle();
               }),
               std::runtime_error);
  // An alias changes the table name in front of each column reference. "excluded" is SQLite's name
  // for the row that an upsert tried to insert.
  EXPECT_EQ(WidgetTableTable().createAlias("excluded").uid.ref(), "\"excluded\".\"uid\"");
}

}  // namespace
}  // namespace vellari::test
