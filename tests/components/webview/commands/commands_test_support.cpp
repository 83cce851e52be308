/*
 * Implements the database fixture shared by the command tests. Setup clears the database, settings
 * and path service before it opens the database, and teardown clears them again, so no records
 * pass from one test to the next. The helpers wrap coroutine calls in run, which lets a test seed
 * records, switch account and call a command group in plain sequential code.
 */
#include "commands_test_support.h"

#include "models/folder_model.h"
#include "services/database/database.h"
#include "services/database/folder.h"
#include "services/database/page.h"
#include "services/pathservice/local.h"
#include "support/core/fake_platform.h"
#include "utils/shared_perf.h"

namespace vellari::test {

namespace {
void resetStores() {
  resetDatabaseForTests();
  resetPrefsForTests();
  localPathService().resetForTests();
}
}  // namespace

// The base environment comes up first, then the stores are reset, and only then is the database
// opened; a reset after init would undo the opening.
void CommandsDbTest::SetUp() {
  AppTest::SetUp();
  resetStores();
  run([]() { return database().init(); });
}

// Runs in the reverse order of SetUp, so the stores are reset while the base environment still
// exists.
void CommandsDbTest::TearDown() {
  resetStores();
  AppTest::TearDown();
}

Json CommandsDbTest::call(CommandGroup group, Json map) {
  return run([group, map]() { return group(Json::array({map})); });
}

// The current account is just the setting current_uid, so switching takes effect through the same
// store that pref and setPref use.
void CommandsDbTest::useAccount(const std::string& uid) { setPref("current_uid", uid); }

std::optional<std::string> CommandsDbTest::pref(const std::string& key) {
  return run([key]() { return getPrefStringValue(key); });
}

void CommandsDbTest::setPref(const std::string& key, const std::string& value) {
  run([key, value]() { return setPrefStringValue(key, value); });
}

std::size_t CommandsDbTest::loggedErrors() { return fakePlatform().crashReporter->events().size(); }

// Builds the record in memory only; a test stores it with insertPage. Both times get the value of
// utime, and the icon is derived from the id, so page "123" has the icon "i-123".
PageModel CommandsDbTest::makePage(const std::string& id, const std::string& uid,
                                   std::optional<std::string> pid, const std::string& title,
                                   const std::string& utime) {
  PageModel p;
  p.id = id;
  p.uid = uid;
  p.pid = std::move(pid);
  p.type = "doc";
  p.content = Json{{"titleConfig", {{"title", title}, {"title_icon", "i-" + id}}}, {"data", Json::array()}};
  p.text_content = title;
  p.external = Json::object();
  p.ctime = utime;
  p.utime = utime;
  return p;
}

void CommandsDbTest::insertPage(const PageModel& page) {
  run([page]() { return insertPageDB(page); });
}

void CommandsDbTest::insertFolder(const std::string& id, std::optional<std::string> pid,
                                  const std::string& title) {
  FolderModel f = FolderModel::createNewFolder(pid, false, title, "");
  // Replaces the id of the new folder before the insert, so that tests can name the folder in
  // later calls and as a parent.
  f.id = id;
  run([f]() { return inserFolderDB(f); });
}

}  // namespace vellari::test
