// Helpers of the database tests: fixture files made with the sqlite3
// command line, and a fixture class with a private database per test.
#pragma once

#include "services/database/database.h"
#include "support/test_env.h"

#include <filesystem>
#include <string>

namespace vellari::test {

// Runs the sqlite3 command line on `db` with `input` on its standard input
// and returns what it printed; fails the test when it exits non-zero.
std::string sqliteCli(const std::filesystem::path& db, const std::string& input);
// The text of tests/services/database/fixtures/<name>.
std::string fixtureSql(const std::string& name);

class DbTest : public AppTest {
 protected:
  std::filesystem::path dbPath() const { return appSupport() / "database.sqlite"; }
  // Makes the database file from a fixture before the app opens it.
  void makeFixture(const std::string& name) { sqliteCli(dbPath(), fixtureSql(name)); }
  // Switches the current account.
  void useAccount(const std::string& uid);
  // Runs one statement of raw SQL through the app's own connection.
  void sql(const std::string& statement);
};

}  // namespace vellari::test
