// The folder queries, scoped to the current account.
#include "services/database/folder.h"

#include "services/database/db_test_support.h"
#include "services/database/page.h"
#include "utils/exception.h"

namespace vellari::test {
namespace {

// The uid set here must never reach the table: the first test below expects "localuser" in the
// stored row. ctime and utime start out equal, so "utime > ctime" in a query reads 1 only once a
// later write has moved utime.
FolderModel folder(std::string id, std::optional<std::string> pid = std::nullopt) {
  FolderModel f;
  f.id = std::move(id);
  f.uid = "ignored";
  f.pid = std::move(pid);
  f.title = "T";
  f.ctime = f.utime = "2024-01-01 00:00:00";
  return f;
}

// Unlike a folder's, this uid is stored as given, which lets a test plant a page of another
// account in the same table.
PageModel pageIn(std::string id, std::optional<std::string> pid, std::string uid = "localuser") {
  PageModel p;
  p.id = std::move(id);
  p.uid = std::move(uid);
  p.pid = std::move(pid);
  p.ctime = p.utime = "2024-01-01 00:00:00";
  return p;
}

class FolderQueriesTest : public DbTest {
 protected:
  void insert(FolderModel f) {
    run([f]() -> Task<void> { co_await inserFolderDB(f); });
  }
  void insertPage(PageModel p) {
    run([p]() -> Task<void> { co_await insertPageDB(p); });
  }
};

TEST_F(FolderQueriesTest, InsertStoresTheCurrentAccountAndRefusesATakenId) {
  insert(folder("f1"));
  EXPECT_EQ(sqliteCli(dbPath(), "SELECT uid, external IS NULL FROM folder_table;"), "localuser|1\n");
  // Ids are unique across accounts: the second account can't insert "f1", yet its own query for
  // that id finds nothing.
  useAccount("other");
  EXPECT_THROW(insert(folder("f1")), SqliteException);
  auto none = run([]() -> Task<std::vector<FolderModel>> { co_return co_await queryFolderDB("f1"); });
  EXPECT_TRUE(none.empty());
}

TEST_F(FolderQueriesTest, ReplaceOverwritesOwnRowsOnly) {
  insert(folder("f1"));
  auto changed = folder("f1");
  changed.title = "New";
  run([changed]() -> Task<void> { co_await replaceFolderDB(changed); });
  EXPECT_EQ(sqliteCli(dbPath(), "SELECT title FROM folder_table;"), "New\n");
  // The row is found by id but belongs to "localuser", so the replace throws, and neither uid nor
  // title may change.
  useAccount("other");
  changed.title = "Stolen";
  EXPECT_THROW(run([changed]() -> Task<void> { co_await replaceFolderDB(changed); }), AppException);
  EXPECT_EQ(sqliteCli(dbPath(), "SELECT uid, title FROM folder_table;"), "localuser|New\n");
}

TEST_F(FolderQueriesTest, UpdateMovesOnlyWhenPidIsGiven) {
  insert(folder("f1", std::string("parent")));
  // The third argument says whether pid is given. With false, the null pid is ignored and "parent"
  // stays; with true below, the same null clears the column.
  run([]() -> Task<void> { co_await updateFolderDB("f1", std::nullopt, false, std::nullopt, std::nullopt); });
  EXPECT_EQ(sqliteCli(dbPath(), "SELECT pid, title FROM folder_table;"), "parent|T\n");
  run([]() -> Task<void> {
    std::optional<std::string> title = "X";
    co_await updateFolderDB("f1", std::nullopt, true, true, std::move(title));
  });
  EXPECT_EQ(sqliteCli(dbPath(), "SELECT pid IS NULL, pined, title, utime > ctime FROM folder_table;"),
            "1|1|X|1\n");
  auto rows = run([]() -> Task<std::vector<Json>> { co_return co_await queryFoldersDB(); });
  ASSERT_EQ(rows.size(), 1u);
  std::vector<std::string> keys;
  for (auto& [k, v] : rows[0].items()) keys.push_back(k);
  // The keys are compared as a list, so their order counts as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "uid", "pid", "ctime", "utime", "title", "pined", "external"}));
}

TEST_F(FolderQueriesTest, ClearKeepsRootTextAndDeleteTakesTheWholeSubtree) {
  insert(folder("f1"));
  insert(folder("f2", std::string("f1")));
  insertPage(pageIn("p1", std::string("f2")));
  insertPage(pageIn("p2", std::string("p1")));
  insertPage(pageIn("p-f1", std::string("f1")));
  insertPage(pageIn("foreign", std::string("f2"), "someone"));
  // Only pages lying directly in f1 move to "root" and get a new utime. p1, one folder deeper in
  // f2, keeps both.
  run([]() -> Task<void> { co_await clearPagesFolderDB("f1"); });
  EXPECT_EQ(sqliteCli(dbPath(), "SELECT id, pid, utime > ctime FROM page_table ORDER BY id;"),
            "foreign|f2|0\np-f1|root|1\np1|f2|0\np2|p1|0\n");
  // The walk goes from f1 to f2, to its page p1, and on to p2, whose parent is a page. "foreign"
  // stays because of its uid, and p-f1 because the clear had already moved it out.
  run([]() -> Task<void> { co_await deleteFolderDB("f1"); });
  EXPECT_EQ(sqliteCli(dbPath(), "SELECT count(*) FROM folder_table;"), "0\n");
  EXPECT_EQ(sqliteCli(dbPath(), "SELECT id FROM page_table ORDER BY id;"), "foreign\np-f1\n");
}

}  // namespace
}  // namespace vellari::test
