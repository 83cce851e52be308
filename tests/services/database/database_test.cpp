// Opening, versioning and repairing the database file; the worker's
// transactions; the built-in local account.
#include "runtime/app_loop.h"
#include "services/database/db_test_support.h"
#include "services/database/sql_connection.h"

#include "runtime/async.h"
#include "support/core/fake_platform.h"
#include "utils/log.h"
#include "utils/shared_perf.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <chrono>
#include <fstream>

namespace vellari::test {
namespace {

namespace fs = std::filesystem;

std::string storedSchema(const fs::path& db) {
  return sqliteCli(db, "SELECT sql FROM sqlite_master WHERE type = 'table' ORDER BY rowid;");
}

std::string expectedStoredSchema() {
  std::string out;
  for (auto sql : AppDatabase::schemaStatements()) {
    sql.replace(sql.find("IF NOT EXISTS "), 14, "");
    sql.pop_back();  // ";"
    out += sql + "\n";
  }
  return out;
}

int userVersion(const fs::path& db) { return std::stoi(sqliteCli(db, "PRAGMA user_version;")); }

// (name, pk) of widget_table's columns as the CLI shows them.
std::string widgetKey(const fs::path& db) {
  return sqliteCli(db, "SELECT name || ':' || pk FROM pragma_table_info('widget_table');");
}

// What the logger printed while `fn` ran.
template <class Fn>
std::string printed(Fn fn) {
  initLoger();
  testing::internal::CaptureStdout();
  fn();
  return testing::internal::GetCapturedStdout();
}

int count(const std::string& haystack, const std::string& needle) {
  int n = 0;
  for (auto at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}

class DatabaseTest : public DbTest {};

TEST_F(DatabaseTest, NewFileGetsTheSchemaVersionAndTheLocalAccount) {
  auto out = printed([] { run([]() -> Task<void> { co_await database().init(); }); });
  EXPECT_EQ(count(out, "[database path] " + appSupport().string()), 1) << out;
  EXPECT_EQ(count(out, "rebuild widget_table"), 0);

  EXPECT_EQ(sqliteCli(dbPath(), ".schema"), fixtureSql("schema.txt"));
  EXPECT_EQ(storedSchema(dbPath()), expectedStoredSchema());
  EXPECT_EQ(userVersion(dbPath()), 2);
  EXPECT_EQ(widgetKey(dbPath()), "id:1\nuid:2\nctime:0\nutime:0\ndata:0\n");
  EXPECT_TRUE(database().widgetKeyChecked());

  struct stat st {};
  ASSERT_EQ(::stat(dbPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);

  auto rows = sqliteCli(dbPath(), "SELECT id, ctime = utime, data FROM user_table;");
  auto data = Json::parse(rows.substr(rows.find('{')));
  EXPECT_EQ(rows.substr(0, 12), "localuser|1|");
  EXPECT_EQ(data["account_id"], "localuser");
  EXPECT_EQ(data["info"]["nickname"], "");
  EXPECT_EQ(data["info"]["secret"].get<std::string>().size(), 16u);
  EXPECT_EQ(data["ctime"], data["utime"]);
  EXPECT_EQ(rows.find(data["ctime"].get<std::string>()) != std::string::npos, true);
  std::vector<std::string> keys;
  for (auto& [k, v] : data.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"account_id", "info", "ctime", "utime"}));

  // A second init finds the account and adds nothing.
  run([]() -> Task<void> { co_await database().init(); });
  EXPECT_EQ(sqliteCli(dbPath(), "SELECT count(*) FROM user_table;"), "1\n");
}

// The rows of `table` that the database file itself holds, without its
// write-ahead log: what is left after a power loss of a commit that was not
// synced. The file is copied alone and read by the command line.
std::string rowsInTheFileAlone(const fs::path& db, const std::string& select) {
  TempDir dir;
  fs::copy_file(db, dir.path() / "alone.sqlite");
  return sqliteCli(dir.path() / "alone.sqlite", select);
}

// Commits append to a write-ahead log and sync nothing (synchronous NORMAL);
// the log is as private as the file.
TEST_F(DatabaseTest, TheFileKeepsAWriteAheadLogAsPrivateAsItself) {
  run([]() -> Task<void> { co_await database().init(); });
  EXPECT_EQ(sqliteCli(dbPath(), "PRAGMA journal_mode;"), "wal\n");
  EXPECT_EQ(run([]() -> Task<std::int64_t> {
              auto rows = co_await database().customSelect("PRAGMA synchronous");
              co_return rows[0].integer("synchronous");
            }),
            1);
  for (const char* suffix : {"-wal", "-shm"}) {
    struct stat st {};
    fs::path file = dbPath().string() + suffix;
    ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
    EXPECT_EQ(st.st_mode & 0777, 0600) << file;
  }
}

// makeDurable puts every commit so far into the file itself, so that a
// file outside the database written next never speaks for a commit that a
// power loss takes back. A reader of another connection that holds the log
// back does not make it wait.
TEST_F(DatabaseTest, MakeDurableLeavesEveryCommitInTheFileItself) {
  run([]() -> Task<void> { co_await database().init(); });
  sql("CREATE TABLE t (v INTEGER)");
  sql("INSERT INTO t VALUES (1)");
  run([]() -> Task<void> { co_await database().makeDurable(); });
  sql("INSERT INTO t VALUES (2)");
  // Committed, but only in the log so far.
  EXPECT_EQ(rowsInTheFileAlone(dbPath(), "SELECT group_concat(v) FROM t;"), "1\n");
  run([]() -> Task<void> { co_await database().makeDurable(); });
  EXPECT_EQ(rowsInTheFileAlone(dbPath(), "SELECT group_concat(v) FROM t;"), "1,2\n");

  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open(dbPath().c_str(), &reader), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM t;", nullptr, nullptr, nullptr), SQLITE_OK);
  sql("INSERT INTO t VALUES (3)");
  auto started = std::chrono::steady_clock::now();
  run([]() -> Task<void> { co_await database().makeDurable(); });
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(kSqliteBusyTimeoutMs / 2));
  sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(reader);
  run([]() -> Task<void> { co_await database().makeDurable(); });
  EXPECT_EQ(rowsInTheFileAlone(dbPath(), "SELECT group_concat(v) FROM t;"), "1,2,3\n");
}

TEST_F(DatabaseTest, InitKeepsAnAccountTableThatHoldsAnyAccount) {
  makeFixture("version1.sql");
  run([]() -> Task<void> { co_await database().init(); });
  EXPECT_EQ(sqliteCli(dbPath(), "SELECT id FROM user_table;"), "u1\n");
}

TEST_F(DatabaseTest, VersionOneIsUpgradedWithItsWidgetRows) {
  makeFixture("version1.sql");
  auto out = printed([] { run([]() -> Task<void> { co_await database().init(); }); });
  // The upgrade made the composite key, so the check before open has nothing to do.
  EXPECT_EQ(count(out, "rebuild widget_table"), 0) << out;
  EXPECT_EQ(userVersion(dbPath()), 2);
  EXPECT_EQ(widgetKey(dbPath()), "id:1\nuid:2\nctime:0\nutime:0\ndata:0\n");
  EXPECT_EQ(sqliteCli(dbPath(), "SELECT id, uid, ctime, utime, data FROM widget_table ORDER BY id;"),
            "w1|localuser|2024-01-01 00:00:00|2024-01-02 00:00:00|{\"id\":\"w1\",\"sortIndex\":1}\n"
            "w2|u1|2024-01-03 00:00:00|2024-01-04 00:00:00|{\"id\":\"w2\"}\n");
  EXPECT_EQ(sqliteCli(dbPath(), "SELECT count(*) FROM sqlite_master WHERE name LIKE 'tmp_for_copy%';"), "0\n");
  EXPECT_EQ(sqliteCli(dbPath(), "SELECT sql FROM sqlite_master WHERE name = 'widget_table';"),
            "CREATE TABLE \"widget_table\" (\"id\" TEXT NOT NULL, \"uid\" TEXT NOT NULL, \"ctime\" TEXT NOT "
            "NULL, \"utime\" TEXT NOT NULL, \"data\" TEXT NOT NULL, PRIMARY KEY (\"id\", \"uid\"))\n");
}

TEST_F(DatabaseTest, VersionTwoKeyedOnIdAloneIsRebuiltBeforeTheFirstAnswer) {
  makeFixture("version1.sql");  // the same tables, but at version 2
  sqliteCli(dbPath(), "PRAGMA user_version = 2;");
  makeFixture("leftover_widget_new.sql");
  std::string rows;
  auto out = printed([&] {
    rows = run([]() -> Task<std::string> {
      auto r = co_await database().customSelect("SELECT id FROM widget_table ORDER BY id");
      co_return r[0].text("id") + r[1].text("id");
    });
  });
  EXPECT_EQ(rows, "w1w2");
  EXPECT_EQ(count(out, "[database] rebuild widget_table primary key to (id, uid)"), 1) << out;
  EXPECT_EQ(widgetKey(dbPath()), "id:1\nuid:2\nctime:0\nutime:0\ndata:0\n");
  // The leftover of an interrupted rebuild is gone with its row.
  EXPECT_EQ(sqliteCli(dbPath(), "SELECT count(*) FROM sqlite_master WHERE name = 'widget_table__new';"), "0\n");
  EXPECT_EQ(sqliteCli(dbPath(), "SELECT sql FROM sqlite_master WHERE name = 'widget_table';"),
            "CREATE TABLE \"widget_table\" (\"id\" TEXT NOT NULL, \"uid\" TEXT NOT NULL, \"ctime\" TEXT NOT "
            "NULL, \"utime\" TEXT NOT NULL, \"data\" TEXT NOT NULL, PRIMARY KEY (\"id\", \"uid\"))\n");
  EXPECT_EQ(userVersion(dbPath()), 2);
}

TEST_F(DatabaseTest, AFailingRebuildLeavesTheFileAndLatchesTheFailure) {
  makeFixture("widget_duplicates.sql");
  auto before = sqliteCli(dbPath(), ".dump");
  std::string first;
  try {
    run([]() -> Task<void> { co_await database().init(); });
  } catch (const SqliteException& e) {
    first = e.what();
  }
  EXPECT_NE(first.find("UNIQUE constraint failed"), std::string::npos) << first;
  EXPECT_FALSE(database().widgetKeyChecked());
  EXPECT_EQ(sqliteCli(dbPath(), ".dump"), before);
  // Every later statement fails with the same error; nothing retries.
  try {
    run([]() -> Task<void> { co_await database().customStatement("SELECT 1"); });
    ADD_FAILURE() << "the second statement succeeded";
  } catch (const SqliteException& e) {
    EXPECT_EQ(std::string(e.what()), first);
  }
}

TEST_F(DatabaseTest, AFailedDirectoryLookupIsLatched) {
  fakePlatform().systemInfo->failAppSupport = true;
  EXPECT_ANY_THROW(run([]() -> Task<void> { co_await database().init(); }));
  fakePlatform().systemInfo->failAppSupport = false;
  EXPECT_ANY_THROW(run([]() -> Task<void> { co_await database().init(); }));
  EXPECT_FALSE(fs::exists(dbPath()));
}

TEST_F(DatabaseTest, ALaterVersionIsSetBackToTwo) {
  makeFixture("version5.sql");
  run([]() -> Task<void> { co_await database().init(); });
  EXPECT_EQ(userVersion(dbPath()), 2);
  EXPECT_TRUE(database().widgetKeyChecked());
}

TEST_F(DatabaseTest, WithoutWidgetTableTheCheckMakesNone) {
  makeFixture("no_widget_table.sql");
  run([]() -> Task<void> { co_await database().init(); });
  EXPECT_TRUE(database().widgetKeyChecked());
  EXPECT_EQ(sqliteCli(dbPath(), "SELECT count(*) FROM sqlite_master WHERE name = 'widget_table';"), "0\n");
  try {
    run([]() -> Task<void> { co_await database().customSelect("SELECT * FROM widget_table"); });
    ADD_FAILURE() << "a widget query succeeded without the table";
  } catch (const SqliteException& e) {
    EXPECT_NE(std::string(e.what()).find("no such table: widget_table"), std::string::npos);
  }
}

// The text of a failed statement reaches the window (the page's error
// replies, the sync state): it names what failed, never the statement with
// the person's data in it.
TEST_F(DatabaseTest, AFailedStatementsTextLeavesTheStatementOut) {
  run([]() -> Task<void> { co_await database().init(); });
  const std::string statement = "INSERT INTO \"no_such_table\" VALUES ('my private note')";
  try {
    run([statement]() -> Task<void> { co_await database().customStatement(statement); });
    ADD_FAILURE() << "the statement succeeded";
  } catch (const SqliteException& e) {
    const std::string text = e.what();
    EXPECT_NE(text.find("no such table: no_such_table"), std::string::npos) << text;
    EXPECT_EQ(text.find("my private note"), std::string::npos) << text;
    EXPECT_EQ(text.find("INSERT"), std::string::npos) << text;
    EXPECT_EQ(e.sql(), statement);
  }
}

TEST_F(DatabaseTest, ResultsResumeOnTheAppLoop) {
  bool onLoop = run([]() -> Task<bool> {
    co_await database().customSelect("SELECT 1");
    co_return AppLoop::instance().onLoopThread();
  });
  EXPECT_TRUE(onLoop);
}

// The connection's contains_nocase is instr(lower(haystack), lower(needle)) > 0
// with non-ASCII letters folded too (here Ä, the one among the values),
// without the copy for ASCII: same answer for every kind of value and byte.
TEST_F(DatabaseTest, ContainsNoCaseAnswersAsInstrOfLower) {
  const char* values[] = {"NULL", "''", "'a'", "'A'", "'needle'", "'NeEdLe'", "'xNEEDLEy'", "'needl'",
                          "'ne'", "'e'", "'Ä'", "'ä'", "'ÄFOO'", "'äfoo'", "'foo'", "'FOO'", "'xx foo'",
                          "X'80666F6F'", "X'C3'", "X'A4'", "X'C3A4'", "X'666F6F00666F6F'", "X'00'",
                          "12345", "'23'", "1.5", "'.5'", "'%_'", "'a%_b'", "'nnneedle'", "'eedle'",
                          "X'A4666F6F'", "X'41A4'", "char(0)||'x'"};
  auto folded = [](const std::string& v) { return "replace(" + v + ", 'Ä', 'ä')"; };
  std::string sql = "SELECT ";
  int n = 0;
  for (const char* h : values) {
    for (const char* needle : values) {
      sql += std::string(n++ ? ", " : "") + "(contains_nocase(" + h + ", " + needle + ") = (coalesce(instr(lower(" +
             folded(h) + "), lower(" + folded(needle) + ")), 0) > 0))";
    }
  }
  auto rows = run([sql]() -> Task<std::vector<QueryRow>> { co_return co_await database().customSelect(sql); });
  ASSERT_EQ(rows.size(), 1u);
  int k = 0;
  for (const char* h : values) {
    for (const char* needle : values) {
      EXPECT_EQ(std::get<std::int64_t>(rows[0].values()[k++]), 1) << h << " contains " << needle;
    }
  }
}

TEST_F(DatabaseTest, ATransactionHoldsTheWorkerUntilItCommits) {
  sql("CREATE TABLE t (v INTEGER)");
  auto seen = run([]() -> Task<std::int64_t> {
    auto& db = database();
    std::int64_t seenByOther = -1;
    AsyncEvent began;
    AsyncEvent otherDone;
    bool issued = false;
    // Named, so that its captures outlive the detached coroutine.
    auto other = [&]() -> Task<void> {
      co_await began.wait();
      // Issued while the transaction is between its two inserts; the select
      // is queued before this coroutine first suspends.
      issued = true;
      auto rows = co_await db.customSelect("SELECT count(*) AS n FROM t");
      seenByOther = rows[0].integer("n");
      otherDone.set();
    };
    spawn(other());
    co_await db.transaction<void>([&](DbContext& tx) -> Task<void> {
      co_await tx.customStatement("INSERT INTO t VALUES (1)");
      began.set();
      co_await waitUntil([&] { return issued; });
      co_await tx.customStatement("INSERT INTO t VALUES (2)");
    });
    co_await otherDone.wait();
    co_return seenByOther;
  });
  EXPECT_EQ(seen, 2);
}

// Whether a thread of this process is sleeping in nanosleep (SQLite's busy
// handler waits that way between attempts at a lock).
bool aThreadSleeps() {
  for (auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "syscall");
    long nr = -1;
    if (in >> nr && (nr == SYS_nanosleep || nr == SYS_clock_nanosleep)) return true;
  }
  return false;
}

// Another connection that holds the write lock makes a statement wait, not
// fail at once; it goes through when the lock is given back.
TEST_F(DatabaseTest, AStatementWaitsForAnotherConnectionsWriteLock) {
  sql("CREATE TABLE t (v INTEGER)");
  EXPECT_EQ(run([]() -> Task<std::int64_t> {
              auto rows = co_await database().customSelect("PRAGMA busy_timeout");
              co_return rows[0].integer("timeout");
            }),
            kSqliteBusyTimeoutMs);
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(dbPath().c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  std::string outcome = run([&]() -> Task<std::string> {
    std::string result = "running";
    AsyncEvent done;
    auto write = [&]() -> Task<void> {
      try {
        co_await database().customStatement("INSERT INTO t VALUES (1)");
        result = "written";
      } catch (const std::exception& e) {
        result = e.what();
      }
      done.set();
    };
    spawn(write());
    // Either the statement waits for the lock, or it has already given up.
    co_await waitUntil([&] { return done.isSet() || aThreadSleeps(); });
    sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
    co_await done.wait();
    co_return result;
  });
  sqlite3_close(other);
  EXPECT_EQ(outcome, "written");
  EXPECT_EQ(sqliteCli(dbPath(), "SELECT count(*) FROM t;"), "1\n");
}

// The transaction helper used inside a transaction joins it: nothing is
// committed before the outer action ends, and a failure anywhere rolls back
// everything.
TEST_F(DatabaseTest, ANestedTransactionJoinsTheOuterOne) {
  sql("CREATE TABLE t (v INTEGER)");
  auto countOutside = [this] { return sqliteCli(dbPath(), "SELECT count(*) FROM t;"); };
  std::string duringInner;
  run([&]() -> Task<void> {
    co_await database().transaction<void>([&](DbContext& tx) -> Task<void> {
      co_await tx.customStatement("INSERT INTO t VALUES (1)");
      co_await tx.transaction<void>([&](DbContext& inner) -> Task<void> {
        co_await inner.customStatement("INSERT INTO t VALUES (2)");
      });
      duringInner = countOutside();
      co_await tx.customStatement("INSERT INTO t VALUES (3)");
    });
  });
  EXPECT_EQ(duringInner, "0\n") << "the inner call committed on its own";
  EXPECT_EQ(countOutside(), "3\n");

  EXPECT_THROW(run([&]() -> Task<void> {
                 co_await database().transaction<void>([&](DbContext& tx) -> Task<void> {
                   co_await tx.customStatement("INSERT INTO t VALUES (4)");
                   co_await tx.transaction<void>([&](DbContext& inner) -> Task<void> {
                     co_await inner.customStatement("INSERT INTO t VALUES (5)");
                     throw std::runtime_error("inner failed");
                   });
                 });
               }),
               std::runtime_error);
  EXPECT_EQ(countOutside(), "3\n");
  // The worker is free again.
  EXPECT_EQ(run([]() -> Task<std::int64_t> {
              auto rows = co_await database().customSelect("SELECT count(*) AS n FROM t");
              co_return rows[0].integer("n");
            }),
            3);
}

TEST_F(DatabaseTest, AFailingTransactionRollsBackAndPassesTheFailureOn) {
  sql("CREATE TABLE t (v INTEGER)");
  EXPECT_THROW(run([]() -> Task<void> {
                 co_await database().transaction<void>([](DbContext& tx) -> Task<void> {
                   co_await tx.customStatement("INSERT INTO t VALUES (1)");
                   throw std::runtime_error("action failed");
                 });
               }),
               std::runtime_error);
  EXPECT_EQ(sqliteCli(dbPath(), "SELECT count(*) FROM t;"), "0\n");
  // The worker is free again for everyone.
  sql("INSERT INTO t VALUES (3)");
  EXPECT_EQ(sqliteCli(dbPath(), "SELECT count(*) FROM t;"), "1\n");
}

}  // namespace
}  // namespace vellari::test
