/*
 * Tests the folder commands by sending action maps to execFolderActions and then reading the rows
 * back from the local database. The replies show what the caller gets, and the separate query
 * shows what was really stored. The cases follow a folder through creation, update and deletion,
 * with attention to the parent id, where several spellings mean the top level. Failures are split
 * into those that are only answered and those that are also reported as errors.
 */
#include "components/webview/commands/folder.h"

#include "commands_test_support.h"
#include "services/database/folder.h"
#include "services/database/page.h"

#include <gtest/gtest.h>

namespace vellari {
namespace {

class FolderCommandsTest : public test::CommandsDbTest {
 protected:
  // Hides the inherited call, which takes the group as well, so that tests pass the action map
  // alone.
  static Json call(Json map) { return CommandsDbTest::call(&execFolderActions, std::move(map)); }
  // Reads the folder from the database and not from a reply; an empty optional means that no row
  // has this id.
  static std::optional<FolderModel> folder(const std::string& id) {
    auto list = test::run([id]() { return queryFolderDB(id); });
    if (list.empty()) return std::nullopt;
    return list.front();
  }
};

TEST(FolderPid, Normalisation) {
  // Null, blank text and "root" stand for no parent. Other text is trimmed and compared with its
  // case, so " abc " gives "abc" while "Root" stays an id of its own; the number 12 becomes the
  // text "12".
  const std::vector<std::pair<Json, std::optional<std::string>>> cases = {
      {nullptr, std::nullopt}, {"", std::nullopt},    {"  ", std::nullopt}, {"root", std::nullopt},
      {" abc ", "abc"},        {"Root", "Root"},       {12, "12"},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(normalizeFolderPid(&value), expected) << value.dump();
  }
  // A null pointer is a different input from the pointer to a JSON null in the table, and gives
  // the same result.
  EXPECT_EQ(normalizeFolderPid(nullptr), std::nullopt);
}

TEST_F(FolderCommandsTest, CreateFolder) {
  useAccount("u1");
  Json reply = call({{"action", "createFolder"}, {"pid", "  abc  "}, {"title", "Work"}, {"pined", true}});
  ASSERT_TRUE(reply["error"].is_null()) << reply.dump();
  const Json& f = reply["data"];
  EXPECT_EQ(f["pid"], "abc");
  EXPECT_EQ(f["title"], "Work");
  EXPECT_EQ(f["pined"], true);
  EXPECT_EQ(f["uid"], "u1");
  EXPECT_EQ(f["id"].get<std::string>().size(), 36u);
  auto stored = folder(f["id"]);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->pid, "abc");

  // Shows the defaults: "root" is stored as no parent, a missing title becomes empty text and a
  // missing pined becomes false.
  Json bare = call({{"action", "createFolder"}, {"pid", "root"}})["data"];
  EXPECT_EQ(bare["pid"], nullptr);
  EXPECT_EQ(bare["title"], "");
  EXPECT_EQ(bare["pined"], false);
}

TEST_F(FolderCommandsTest, UpdateFolderKeepsOrMovesTheParent) {
  insertFolder("f1", "parent", "Old");
  // A map without pid leaves the parent as it was, unlike a pid that is null, which the loop below
  // shows to clear it.
  EXPECT_EQ(call({{"action", "updateFolder"}, {"id", "f1"}, {"title", "New"}})["data"]["pid"], "parent");
  EXPECT_EQ(folder("f1")->title, "New");
  for (Json top : {Json("root"), Json(""), Json(nullptr)}) {
    // Gives the folder a parent again before each round; otherwise the second and third values
    // would pass without clearing anything.
    call({{"action", "updateFolder"}, {"id", "f1"}, {"pid", "other"}});
    Json reply = call({{"action", "updateFolder"}, {"id", "f1"}, {"pid", top}});
    EXPECT_EQ(reply["data"]["pid"], nullptr) << top.dump();
    EXPECT_EQ(folder("f1")->pid, std::nullopt);
  }
  // Only pined is sent, so the title "New" from the first update must survive.
  Json pinned = call({{"action", "updateFolder"}, {"id", "f1"}, {"pined", true}});
  EXPECT_EQ(pinned["data"]["pined"], true);
  EXPECT_EQ(pinned["data"]["title"], "New");
}

TEST_F(FolderCommandsTest, ErrorsOfUpdateAndDelete) {
  insertFolder("f1", std::nullopt, "Keep");
  auto err = [](const char* e) { return Json{{"error", e}, {"data", nullptr}}; };
  EXPECT_EQ(call({{"action", "updateFolder"}, {"title", "x"}}), err("missing folder id"));
  EXPECT_EQ(call({{"action", "updateFolder"}, {"id", ""}}), err("missing folder id"));
  EXPECT_EQ(call({{"action", "updateFolder"}, {"id", nullptr}}), err("missing folder id"));
  EXPECT_EQ(call({{"action", "updateFolder"}, {"id", "nope"}, {"title", "x"}}), err("folder not found"));
  EXPECT_EQ(call({{"action", "deleteFolder"}}), err("missing folder id"));
  EXPECT_EQ(call({{"action", "deleteFolder"}, {"id", ""}}), err("missing folder id"));
  EXPECT_EQ(loggedErrors(), 0u);  // answered, not failures

  // An argument of the wrong kind counts as a failure, so these two calls raise the count of
  // logged errors from 0 to 2, whereas the missing ids above left it at 0.
  Json badTitle = call({{"action", "updateFolder"}, {"id", "f1"}, {"title", 1}});
  EXPECT_NE(badTitle["error"].get<std::string>().find("\"title\": expected text"), std::string::npos);
  Json badPined = call({{"action", "createFolder"}, {"pined", "yes"}});
  EXPECT_NE(badPined["error"].get<std::string>().find("\"pined\": expected boolean"), std::string::npos);
  // The rejected title must not have reached the row.
  EXPECT_EQ(folder("f1")->title, "Keep");
  EXPECT_EQ(loggedErrors(), 2u);
  EXPECT_EQ(call({{"action", "moveFolder"}}), err("action: moveFolder, not found"));
}

TEST_F(FolderCommandsTest, DeleteFolderRemovesItsSubtree) {
  insertFolder("f1", std::nullopt, "Top");
  insertFolder("f2", "f1", "Sub");
  insertFolder("keep", std::nullopt, "Keep");
  // The chain runs f1, f2, p1, p2: p1 lies in the subfolder and p2 has a page as its parent.
  // Deleting f1 therefore has to follow folders into pages and pages into their child pages, while
  // p3 in the folder "keep" is left.
  insertPage(makePage("p1", "localuser", "f2", "In sub"));
  insertPage(makePage("p2", "localuser", "p1", "Below page"));
  insertPage(makePage("p3", "localuser", "keep", "Stays"));
  EXPECT_EQ(call({{"action", "deleteFolder"}, {"id", "f1"}})["data"], true);
  EXPECT_FALSE(folder("f1"));
  EXPECT_FALSE(folder("f2"));
  EXPECT_TRUE(folder("keep"));
  auto left = test::run([]() { return queryPagesDB(); });
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].id, "p3");
}

}  // namespace
}  // namespace vellari
