/*
 * Implements the database tests' helpers: running the sqlite3 command line, loading fixture SQL
 * and sending work through the app's own connection. It also registers a reset of the database,
 * preferences and path singletons.
 */
#include "services/database/db_test_support.h"
#include "support/shell_command.h"

#include "services/pathservice/local.h"
#include "utils/shared_perf.h"

#include <cstdio>
#include <fstream>
#include <sstream>

namespace vellari::test {

namespace {
// The database first: it holds the directory the other two resolved.
void resetDatabaseState() {
  resetDatabaseForTests();
  resetPrefsForTests();
  localPathService().resetForTests();
}
// Exists for its initializer, which registers the reset during static initialization, before main
// runs the tests.
const bool registered = [] {
  addSingletonReset(&resetDatabaseState);
  return true;
}();
}  // namespace

std::string sqliteCli(const std::filesystem::path& db, const std::string& input) {
  TempDir dir;
  auto in = dir.path() / "input.sql";
  // Passing the SQL through a file keeps its quotes away from the shell, and the temporary stream
  // is closed before the command reads it.
  std::ofstream(in) << input << "\n";
  test::ShellResult r = test::runShell("sqlite3 -batch '" + db.string() + "' < '" + in.string() + "' 2>&1");
  EXPECT_EQ(r.status, 0) << r.output;
  return r.output;
}

std::string fixtureSql(const std::string& name) {
  std::ifstream f(sourceDir() / "tests/services/database/fixtures" / name);
  EXPECT_TRUE(f.good()) << name;
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void DbTest::useAccount(const std::string& uid) {
  run([uid]() -> Task<void> { co_await setPrefStringValue("current_uid", uid); });
}

void DbTest::sql(const std::string& statement) {
  run([statement]() -> Task<void> { co_await database().customStatement(statement); });
}

}  // namespace vellari::test
