// The folder sync between two devices of one account.
#include "services/sync/target/folder.h"

#include "services/database/folder.h"
#include "services/database/page.h"
#include "services/sync/target/entity_sync_test_support.h"

namespace vellari::test {
namespace {

class FolderSyncTest : public EntitySyncTest {
 protected:
  std::optional<FolderModel> folder(const std::string& id) {
    for (FolderModel& f : folders()) {
      if (f.id == id) return f;
    }
    return std::nullopt;
  }
  std::string folderDataKey() const { return "vellari/DATA/" + uid + "/folders/folder.json"; }
};

TEST_F(FolderSyncTest, ASecondDeviceReceivesTheTreeAndBothConverge) {
  FolderModel top = addFolder("top");
  FolderModel sub = addFolder("sub", top.id);
  syncAll();
  EXPECT_TRUE(store->exists(folderDataKey()));
  useDevice("B");
  syncAll();
  ASSERT_EQ(folders().size(), 2u);
  EXPECT_EQ(folder(sub.id)->pid, top.id);
  EXPECT_EQ(folder(top.id)->title, "top");
  expectDevicesEqual();
}

TEST_F(FolderSyncTest, AnIdBothSidesCreatedIsMergedInsteadOfFailing) {
  // The same folder on both devices before B ever synced (B held it under
  // this account before it was removed from B and added again).
  FolderModel mine = addFolder("from A");
  syncAll();
  useDevice("B");
  FolderModel theirs = mine;
  theirs.title = "from B";
  theirs.utime = nextTime();
  putFolder(theirs);
  ASSERT_NO_THROW(syncAll());
  ASSERT_EQ(folders().size(), 1u);
  EXPECT_EQ(folders()[0].title, "from B");  // the later edit
  useDevice("A");
  syncAll();
  expectDevicesEqual();
}

TEST_F(FolderSyncTest, AFolderChangedOnlyOnTheTargetIsTakenAsItIs) {
  FolderModel f = addFolder("old title");
  syncAll();
  useDevice("B");
  syncAll();
  // A renames it with a clock behind: the new time is older than the base.
  useDevice("A");
  FolderModel renamed = f;
  renamed.title = "new title";
  renamed.pined = true;
  renamed.utime = "2025-06-01 00:00:00";
  putFolder(renamed);
  syncAll();
  useDevice("B");
  syncAll();
  ASSERT_TRUE(folder(f.id));
  EXPECT_EQ(*folder(f.id), renamed);
  expectDevicesEqual();
}

TEST_F(FolderSyncTest, ADeletedFolderTakesOnlyWhatThisDeviceLeftUnchanged) {
  FolderModel f = addFolder("F");
  FolderModel g = addFolder("G", f.id);
  addPage("same", Json{{"t", 1}}, f.id);
  addPage("edited", Json{{"t", 1}}, f.id);
  addPage("inG", Json{{"t", 1}}, g.id);
  syncAll();
  useDevice("B");
  syncAll();
  // B works inside F while A deletes F with everything in it.
  editPage("edited", Json{{"t", 2}});
  addPage("new", Json{{"t", 1}}, f.id);
  FolderModel h = addFolder("H", f.id);
  useDevice("A");
  run([id = f.id]() -> Task<void> { co_await deleteFolderDB(id); });
  syncAll();
  useDevice("B");
  syncAll();
  EXPECT_FALSE(folder(f.id));
  EXPECT_FALSE(folder(g.id));
  EXPECT_FALSE(page("same"));
  EXPECT_FALSE(page("inG"));
  ASSERT_TRUE(page("edited"));
  EXPECT_EQ(page("edited")->content, (Json{{"t", 2}}));
  EXPECT_EQ(page("edited")->pid, std::nullopt);
  ASSERT_TRUE(page("new"));
  EXPECT_EQ(page("new")->pid, std::nullopt);
  ASSERT_TRUE(folder(h.id));
  EXPECT_EQ(folder(h.id)->pid, std::nullopt);
  useDevice("A");
  syncAll();
  EXPECT_TRUE(page("edited"));
  EXPECT_TRUE(page("new"));
  EXPECT_TRUE(folder(h.id));
  expectDevicesEqual();
}

TEST_F(FolderSyncTest, AnEditMadeWhileTheTargetAnswersIsKept) {
  FolderModel f = addFolder("base");
  syncAll();
  useDevice("B");
  syncAll();
  useDevice("A");
  FolderModel fromA = f;
  fromA.title = "A's";
  fromA.utime = nextTime();
  putFolder(fromA);
  syncAll();
  useDevice("B");
  // B renames the folder while its sync waits for the folder list.
  FolderModel fromB = f;
  fromB.title = "B's";
  fromB.utime = nextTime();
  afterOperation("getFile", folderDataKey(), [fromB]() -> Task<void> { co_await replaceFolderDB(fromB); });
  syncAll();
  ASSERT_TRUE(folder(f.id));
  EXPECT_EQ(folder(f.id)->title, "B's");
  useDevice("A");
  syncAll();
  EXPECT_EQ(folder(f.id)->title, "B's");
  expectDevicesEqual();
}

}  // namespace
}  // namespace vellari::test
