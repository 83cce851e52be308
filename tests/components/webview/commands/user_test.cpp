/*
 * Runs the account commands against a test database, real files below the app support directory
 * and the preferences. The tests set up one or more accounts, send an action through
 * execUserActions, then read the rows, files and keys directly to see what changed and what
 * stayed. Deleting acts on the current account, so the account has to be selected before the call.
 * An account id also names a directory below DATA, which is why several tests send ids that are
 * not usable as a path component.
 */
#include "components/webview/commands/user.h"

#include "commands_test_support.h"
#include "services/database/folder.h"
#include "services/database/page.h"
#include "services/database/user.h"
#include "services/database/widget.h"
#include "services/pathservice/local.h"
#include "support/core/fake_platform.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace vellari {
namespace {

namespace fs = std::filesystem;

class UserCommandsTest : public test::CommandsDbTest {
 protected:
  // Builds an account map with a nested info part, so comparing a stored row with it also covers
  // the nested fields.
  static Json user(const std::string& id, const std::string& nickname) {
    return {{"account_id", id}, {"ctime", "1700000000000"}, {"utime", "1700000000001"},
            {"info", {{"nickname", nickname}, {"secret", "s3cr3t"}}}};
  }
  static std::vector<Json> users() { return test::run([]() { return queryUsersDB(); }); }
  fs::path baseDir(const std::string& uid) { return appSupport() / "DATA" / uid; }
  // Creates the directories first, because opening an output file does not create them. The file
  // lies several levels down, so deleting the account has to remove a whole tree.
  void makeLocalFiles(const std::string& uid) {
    fs::create_directories(baseDir(uid) / "pages" / "p1" / "assets");
    std::ofstream(baseDir(uid) / "pages" / "p1" / "assets" / "a1") << "bytes";
  }
  // The qualified name is needed because this method hides the base's call.
  static Json call(Json map) { return CommandsDbTest::call(&execUserActions, std::move(map)); }
};

// The "localuser" row exists before anything is inserted. Inserting u1 twice leaves two rows in
// all, since the account id decides which row is replaced.
TEST_F(UserCommandsTest, QueryAndInsertReplaceTheAccountRow) {
  Json first = call({{"action", "queryUsers"}});
  ASSERT_EQ(first["data"].size(), 1u);
  EXPECT_EQ(first["data"][0]["account_id"], "localuser");

  EXPECT_EQ(call({{"action", "insertUser"}, {"user", user("u1", "Ann")}})["data"], true);
  EXPECT_EQ(call({{"action", "insertUser"}, {"user", user("u1", "Anna")}})["data"], true);
  Json all = call({{"action", "queryUsers"}})["data"];
  ASSERT_EQ(all.size(), 2u);
  // Finds u1 by its id, so the test does not depend on the order of the rows.
  int u1 = all[0]["account_id"] == "u1" ? 0 : 1;
  EXPECT_EQ(all[u1], user("u1", "Anna"));  // the whole map, replaced
}

TEST_F(UserCommandsTest, InsertUserRefusesMalformedMapsAndKeepsTheOldRow) {
  // This row must survive all the refused inserts below, several of which carry the same id.
  call({{"action", "insertUser"}, {"user", user("u1", "Ann")}});
  Json noTime = user("u1", "Changed");
  noTime.erase("ctime");
  Json numericId = user("u1", "x");
  numericId["account_id"] = 1;
  struct Case {
    Json map;
    std::string fragment;
  };
  // A numeric account_id is refused here, although updateCurUid accepts a number. "../u1" and the
  // empty id are texts but cannot name a single directory, so they fail with the path error.
  const std::vector<Case> cases = {
      {{{"action", "insertUser"}}, "\"user\": expected map, got nothing"},
      {{{"action", "insertUser"}, {"user", "u1"}}, "\"user\": expected map, got text"},
      {{{"action", "insertUser"}, {"user", numericId}}, "\"user.account_id\": expected text, got integer"},
      {{{"action", "insertUser"}, {"user", noTime}}, "\"user.ctime\": expected text, got nothing"},
      {{{"action", "insertUser"}, {"user", user("../u1", "x")}}, "invalid_path_component"},
      {{{"action", "insertUser"}, {"user", user("", "x")}}, "invalid_path_component"},
  };
  for (const auto& c : cases) {
    Json reply = call(c.map);
    EXPECT_TRUE(reply["data"].is_null()) << c.map.dump();
    EXPECT_NE(reply["error"].get<std::string>().find(c.fragment), std::string::npos) << reply["error"];
  }
  auto rows = users();
  auto it = std::find_if(rows.begin(), rows.end(), [](const Json& u) { return u["account_id"] == "u1"; });
  // Stops the test if the row is gone, because the next line dereferences the iterator.
  ASSERT_NE(it, rows.end());
  EXPECT_EQ((*it)["info"]["nickname"], "Ann");
  EXPECT_EQ(rows.size(), 2u);
  EXPECT_EQ(loggedErrors(), cases.size());
}

TEST_F(UserCommandsTest, DeleteUserForgetsTheAccountButKeepsTheCurrentIdAndPages) {
  call({{"action", "insertUser"}, {"user", user("u1", "Ann")}});
  // The id "u12" begins with "u1", so this account shows whether deletion matches whole ids or
  // just a prefix.
  call({{"action", "insertUser"}, {"user", user("u12", "Bob")}});
  useAccount("u1");
  // Sets the crash report tag as well, so the checks at the end show that deleteUser clears it.
  call({{"action", "updateCurUid"}, {"uid", "u1"}});
  insertPage(makePage("p1", "u1", std::nullopt, "Kept"));
  makeLocalFiles("u1");
  makeLocalFiles("u12");
  // The id stands at the start of one key and at the end of two others; all three must go. The u12
  // key must stay, so matching "u1" without the underscore after it would remove too much.
  setPref("u1_webview__theme", "dark");
  setPref("webview__auth_token_u1", "{}");
  setPref("sync_last_time_u1", "1");
  setPref("u12_webview__theme", "light");

  EXPECT_EQ(call({{"action", "deleteUser"}}), (Json{{"error", nullptr}, {"data", true}}));
  auto rows = users();
  EXPECT_TRUE(std::none_of(rows.begin(), rows.end(), [](const Json& u) { return u["account_id"] == "u1"; }));
  EXPECT_FALSE(fs::exists(baseDir("u1")));
  EXPECT_TRUE(fs::exists(baseDir("u12") / "pages" / "p1" / "assets" / "a1"));
  EXPECT_FALSE(pref("u1_webview__theme"));
  EXPECT_FALSE(pref("webview__auth_token_u1"));
  EXPECT_FALSE(pref("sync_last_time_u1"));
  EXPECT_EQ(pref("u12_webview__theme"), "light");
  // The deleted account stays the current one, which is also why the page query below still finds
  // its page.
  EXPECT_EQ(pref("current_uid"), "u1");
  EXPECT_EQ(test::run([]() { return queryPagesDB(); }).size(), 1u);  // pages stay with deleteUser
  EXPECT_FALSE(test::fakePlatform().crashReporter->user);
  EXPECT_FALSE(test::fakePlatform().crashReporter->tags.contains("account_id"));
}

TEST_F(UserCommandsTest, DeleteUserAndTotalDataRemovesOnlyThatAccountsData) {
  call({{"action", "insertUser"}, {"user", user("u1", "Ann")}});
  call({{"action", "insertUser"}, {"user", user("u2", "Bob")}});
  // The other account's page and folder are written first, while it is the current one.
  // insertFolder takes no account, so the selected account decides whose folder it is.
  useAccount("u2");
  insertPage(makePage("q1", "u2", std::nullopt, "Other's"));
  insertFolder("f2", std::nullopt, "Other's folder");
  useAccount("u1");
  insertPage(makePage("p1", "u1", std::nullopt, "Mine"));
  insertFolder("f1", std::nullopt, "My folder");
  test::run([]() { return replaceWidgetsDB({Json{{"id", "w1"}}}); });
  makeLocalFiles("u1");

  EXPECT_EQ(call({{"action", "deleteUserAndTotalData"}})["data"], true);
  // These queries take no account either and read the current one, which is still u1. The switch
  // to u2 further down is what makes its rows visible.
  EXPECT_TRUE(test::run([]() { return queryPagesDB(); }).empty());
  EXPECT_TRUE(test::run([]() { return queryFoldersDB(); }).empty());
  EXPECT_TRUE(test::run([]() { return queryWidgetsDB(); }).empty());
  EXPECT_FALSE(fs::exists(baseDir("u1")));
  useAccount("u2");
  EXPECT_EQ(test::run([]() { return queryPagesDB(); }).size(), 1u);
  EXPECT_EQ(test::run([]() { return queryFoldersDB(); }).size(), 1u);
  EXPECT_EQ(users().size(), 2u);  // localuser and u2
}

// Account u7 has neither a row nor a directory. Both actions must treat having nothing to remove
// as success.
TEST_F(UserCommandsTest, DeletingAnAccountWithoutLocalFilesSucceeds) {
  useAccount("u7");
  EXPECT_EQ(call({{"action", "deleteUser"}})["data"], true);
  EXPECT_EQ(call({{"action", "deleteUserAndTotalData"}})["data"], true);
}

TEST_F(UserCommandsTest, AnUnsafeCurrentIdDeletesNothing) {
  fs::create_directories(appSupport() / "DATA" / "keep");
  // DATA joined with ".." is the app support directory itself, so removing it would take every
  // account's files along. The id has to be refused before anything is deleted.
  useAccount("..");
  Json reply = call({{"action", "deleteUserAndTotalData"}});
  EXPECT_TRUE(reply["data"].is_null());
  EXPECT_NE(reply["error"].get<std::string>().find("invalid_path_component"), std::string::npos);
  EXPECT_TRUE(fs::exists(appSupport() / "DATA" / "keep"));
}

TEST_F(UserCommandsTest, CurrentAccountIdAndCrashReportTag) {
  EXPECT_EQ(call({{"action", "getCurUid"}})["data"], "localuser");

  // The account does not need a row in the database: u9 was never inserted.
  EXPECT_EQ(call({{"action", "updateCurUid"}, {"uid", "u9"}})["data"], true);
  EXPECT_EQ(call({{"action", "getCurUid"}})["data"], "u9");
  EXPECT_EQ(test::fakePlatform().crashReporter->tags["account_id"], "u9");

  // Going back to "localuser" stores the id but removes the crash report tag and user, so local
  // use is not tied to an account in reports.
  call({{"action", "updateCurUid"}, {"uid", "localuser"}});
  EXPECT_EQ(pref("current_uid"), "localuser");
  EXPECT_FALSE(test::fakePlatform().crashReporter->user);
  EXPECT_FALSE(test::fakePlatform().crashReporter->tags.contains("account_id"));

  // A number is stored as its text.
  call({{"action", "updateCurUid"}, {"uid", 42}});
  EXPECT_EQ(pref("current_uid"), "42");

  // A refused id leaves the previous one, "42", in place.
  Json bad = call({{"action", "updateCurUid"}, {"uid", "../../etc"}});
  EXPECT_NE(bad["error"].get<std::string>().find("invalid_path_component"), std::string::npos);
  EXPECT_EQ(pref("current_uid"), "42");
}

// An unknown action is an error for the page but is not logged, while a call without arguments is
// both.
TEST_F(UserCommandsTest, UnknownActionAndBadCall) {
  EXPECT_EQ(call({{"action", "dropUsers"}}),
            (Json{{"error", "action: dropUsers, not found"}, {"data", nullptr}}));
  EXPECT_EQ(loggedErrors(), 0u);
  Json reply = test::run([]() { return execUserActions(Json::array()); });
  EXPECT_EQ(reply["error"], "Invalid call: the call has no arguments");
  EXPECT_EQ(loggedErrors(), 1u);
}

}  // namespace
}  // namespace vellari
