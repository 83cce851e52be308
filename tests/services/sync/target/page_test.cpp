// The page sync between two devices of one account: records, attached files,
// merges and deletions.
#include "services/sync/target/page.h"

#include "services/database/page.h"
#include "services/sync/core/server/server.h"
#include "services/sync/target/entity_sync_test_support.h"
#include "support/deep_json.h"
#include "support/fake_platform.h"

#include <algorithm>
#include <filesystem>

namespace vellari::test {
namespace {

// Adds a way to place pages on the target without any device having created them, for records that
// the helpers of the base class would not produce.
class PageSyncTest : public EntitySyncTest {
 protected:
  // Puts a record and its snapshot entry on the target as another device would.
  void putRemotePage(const PageModel& page, const std::vector<SnapshotModel>& extraEntries = {}) {
    // The record is saved before the snapshot that lists it. New entries are appended to the
    // snapshot already on the target, so pages synced earlier stay listed, and extraEntries can
    // list ids that have no record at all.
    withSync([page, extraEntries](EntitySyncContext& context) -> Task<void> {
      co_await context.server.savePageData(page);
      SnapshotStateModel snapshot = co_await context.server.getPageSnapshot();
      snapshot.snapshots.push_back(SnapshotModel{page.id, page.utime});
      for (const SnapshotModel& extra : extraEntries) snapshot.snapshots.push_back(extra);
      co_await context.server.savePageSnapshot(snapshot);
    });
  }
};

// The file uploads of a target that takes its time, watched: how many are
// under way at once, and in which order they start and finish.
struct UploadWatch {
  // running rises when an upload starts and falls when it completes; mostAtOnce keeps its highest
  // value.
  int running = 0;
  int mostAtOnce = 0;
  std::size_t finished = 0;
  // Holds target keys in starting order, which can differ from the order of completion.
  std::vector<std::string> started;
  // Until it returns true, a started upload does not complete.
  std::function<bool(const UploadWatch&)> mayComplete = [](const UploadWatch&) { return true; };
  // Called as an upload starts.
  std::function<void(const std::string&)> onStart = [](const std::string&) {};
};

// Wraps the directory-backed channel so that a test decides when each file upload may complete.
// The watch is shared with the test and with every channel built during the sync, so its counts
// cover the whole run.
class WatchedUploadChannel final : public FakeDirChannel {
 public:
  WatchedUploadChannel(const ChannelBuildArgs& args, std::shared_ptr<FakeDirStore> store,
                       std::shared_ptr<UploadWatch> watch)
      : FakeDirChannel(args.config, args.origin, args.accountId, std::move(store)), watch_(std::move(watch)) {}

  Task<StoredFileReport> uploadFileFromFile(std::string path, UploadSource source) override {
    UploadWatch& w = *watch_;
    // Called before the path is added to started, so the callback sees how many uploads began
    // earlier: a size of 1 means that the second one is starting.
    w.onStart(path);
    w.started.push_back(path);
    w.mostAtOnce = std::max(w.mostAtOnce, ++w.running);
    // The upload counts as running while it waits here, and its bytes reach the store only
    // afterwards.
    co_await waitUntil([&w] { return w.mayComplete(w); });
    StoredFileReport done = co_await FakeDirChannel::uploadFileFromFile(std::move(path), std::move(source));
    // Both counters change with no suspension between them, so a waiting upload never sees one
    // updated without the other.
    --w.running;
    ++w.finished;
    co_return done;
  }

 private:
  std::shared_ptr<UploadWatch> watch_;
};

TEST_F(PageSyncTest, PagesTravelAFewAtATimeAfterTheFirstAndKeepTheirOrderInTheSnapshots) {
  constexpr std::size_t kPages = 10;
  constexpr int kAtOnce = 4;
  auto watch = std::make_shared<UploadWatch>();
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < kPages; ++i) {
    ids.push_back("p" + std::to_string(i));
    // Pages are created in the order p0 to p9 with rising times, and each has one file, so the
    // number of uploads equals the number of pages.
    addPage(ids.back(), Json{{"n", i}, {"file", addAsset(ids.back(), "f", "bytes of " + ids.back())}});
  }
  // The first page's upload completes alone (it creates the folders every
  // page shares); every later one only once as many as may run are under way.
  watch->mayComplete = [kAtOnce](const UploadWatch& w) {
    if (w.finished == 0) return true;
    // With 10 pages and 1 finished, 9 remain and 4 must be running before another may complete.
    // Once 7 are finished only 3 remain, so the minimum drops to 3 and the last uploads are not
    // held forever. A sync that ran fewer at once would never meet the condition, and one that ran
    // more would show in mostAtOnce.
    return w.running == std::min<int>(kAtOnce, static_cast<int>(kPages - w.finished));
  };
  bool firstRecordBeforeSecondUpload = false;
  watch->onStart = [this, &watch, &firstRecordBeforeSecondUpload, first = ids.front()](const std::string&) {
    // Size 1 identifies the start of the second upload. By then the first page's record must be on
    // the target, which shows that the first page was completed, not merely its file.
    if (watch->started.size() == 1) firstRecordBeforeSecondUpload = store->exists(remotePageKey(first));
  };
  auto s = store;
  // The old registration has to end before the new one for the same origin begins. Assigning
  // directly would construct the new builder first and destroy the old one after it.
  registration.reset();
  registration = std::make_unique<ScopedChannelBuilder>(
      std::string(kFakeDirOrigin), [s, watch](const ChannelBuildArgs& args) -> std::shared_ptr<BaseChannel> {
        return std::make_shared<WatchedUploadChannel>(args, s, watch);
      });
  syncAll();

  EXPECT_EQ(watch->mostAtOnce, kAtOnce);
  ASSERT_EQ(watch->started.size(), kPages);
  EXPECT_EQ(watch->started.front(), remoteAssetKey(ids.front(), "f"));
  EXPECT_TRUE(firstRecordBeforeSecondUpload);
  std::vector<std::string> local, target;
  withSync([&](EntitySyncContext& context) -> Task<void> {
    // Uploads overlap, so pages may finish in varying order; both the snapshot kept on the device
    // and the one on the target must still list them as p0 to p9.
    SnapshotStateModel mine = co_await context.local.getPagePrevSnapshot();
    SnapshotStateModel theirs = co_await context.server.getPageSnapshot();
    for (const SnapshotModel& item : mine.snapshots) local.push_back(item.id);
    for (const SnapshotModel& item : theirs.snapshots) target.push_back(item.id);
  });
  EXPECT_EQ(local, ids);
  EXPECT_EQ(target, ids);
  useDevice("B");
  syncAll();
  for (const std::string& id : ids) EXPECT_EQ(localAsset(id, "f"), "bytes of " + id) << id;
  expectDevicesEqual();
}

TEST_F(PageSyncTest, APageArrivesWithItsFilesAndItsContentAsTheMergeBase) {
  // One file of 3 MiB and one of zero bytes cover both ends of the size range.
  std::string big(3 * 1024 * 1024, 'x');
  Json content = Json{{"blocks", Json::array({addAsset("p1", "empty", ""), addAsset("p1", "big", big)})}};
  addPage("p1", content);
  syncAll();
  EXPECT_TRUE(store->exists(remoteAssetKey("p1", "big")));
  useDevice("B");
  syncAll();
  ASSERT_TRUE(page("p1"));
  EXPECT_EQ(page("p1")->content, content);
  // The downloaded content is also stored as content_snapshot, so that a later edit on B can be
  // compared with what both devices had.
  EXPECT_EQ(page("p1")->content_snapshot, content);
  EXPECT_EQ(localAsset("p1", "big"), big);
  // An empty file must exist with no bytes; a file that was not downloaded would give nullopt
  // instead.
  EXPECT_EQ(localAsset("p1", "empty"), "");
  expectDevicesEqual();
}

TEST_F(PageSyncTest, AnIdBothSidesCreatedIsMergedNotOverwritten) {
  addPage("x", Json{{"fromA", 1}});
  syncAll();
  useDevice("B");
  // B has never synced, so there is no common base for x. Both members have to survive the merge,
  // and a lost one would read as the default 0.
  addPage("x", Json{{"fromB", 2}});
  syncAll();
  ASSERT_TRUE(page("x"));
  EXPECT_EQ(page("x")->content.value("fromA", 0), 1);
  EXPECT_EQ(page("x")->content.value("fromB", 0), 2);
  useDevice("A");
  syncAll();
  EXPECT_EQ(page("x")->content.value("fromB", 0), 2);
  expectDevicesEqual();
}

TEST_F(PageSyncTest, ADeletedParentPageTakesOnlyWhatThisDeviceLeftUnchanged) {
  addPage("parent", Json{{"t", 1}});
  addPage("kept", Json{{"t", 1}}, "parent");
  addPage("gone", Json{{"t", 1}}, "parent");
  syncAll();
  useDevice("B");
  syncAll();
  // This edit is what separates the two children: kept differs from its last synced state, while
  // gone does not. When the parent's deletion arrives, gone is removed and kept moves to the top
  // level with no pid.
  editPage("kept", Json{{"t", 2}});
  useDevice("A");
  run([]() -> Task<void> { co_await deletePageDB("parent"); });
  syncAll();
  useDevice("B");
  syncAll();
  EXPECT_FALSE(page("parent"));
  EXPECT_FALSE(page("gone"));
  ASSERT_TRUE(page("kept"));
  EXPECT_EQ(page("kept")->content, (Json{{"t", 2}}));
  EXPECT_EQ(page("kept")->pid, std::nullopt);
  useDevice("A");
  syncAll();
  ASSERT_TRUE(page("kept"));
  expectDevicesEqual();
}

TEST_F(PageSyncTest, AnEditMadeWhileFilesUploadIsKeptAndPushedNextRun) {
  addPage("p", Json{{"t", "base"}});
  syncAll();
  useDevice("B");
  syncAll();
  useDevice("A");
  Json image = addAsset("p", "img", "bytes");
  editPage("p", Json{{"t", "with image"}, {"img", image}});
  Json during = Json{{"t", "edited during the upload"}, {"img", image}};
  // The edit is prepared in full before the sync starts, since the callback only writes it. Its
  // time is later than that of the version being uploaded.
  PageModel edited = *page("p");
  edited.content = during;
  edited.utime = nextTime();
  afterOperation("updateFileFromFile", remoteAssetKey("p", "img"),
        [edited]() -> Task<void> { co_await replacePageDB(edited); });
  syncAll();
  // The first run must not write its older content over the edit, and the second run has to
  // recognise the page as changed and push it.
  EXPECT_EQ(page("p")->content, during);
  syncAll();
  useDevice("B");
  syncAll();
  EXPECT_EQ(page("p")->content, during);
  expectDevicesEqual();
}

TEST_F(PageSyncTest, AnEditMadeDuringTheRunIsNotTakenAsSynced) {
  addPage("q", Json{{"t", "base"}});
  syncAll();
  useDevice("B");
  syncAll();
  useDevice("A");
  addPage("p2", Json{{"img", addAsset("p2", "img", "bytes")}});
  syncAll();
  useDevice("B");
  // While B downloads p2's file, the user edits q, which this run does not touch.
  PageModel edited = *page("q");
  edited.content = Json{{"t", "edited during the run"}};
  edited.utime = nextTime();
  // p2's download serves as the moment in the middle of the run. If this run recorded q's new time
  // as already synced, the next one would find nothing to push and A would never receive the edit.
  afterOperation("getFile", remoteAssetKey("p2", "img"), [edited]() -> Task<void> { co_await replacePageDB(edited); });
  syncAll();
  EXPECT_EQ(page("q")->content, edited.content);
  syncAll();
  useDevice("A");
  syncAll();
  EXPECT_EQ(page("q")->content, edited.content);
  expectDevicesEqual();
}

TEST_F(PageSyncTest, AFileTheMergeDroppedIsDeletedOnTheTargetAfterTheRecord) {
  Json image = addAsset("p", "J", "jpeg");
  addPage("p", Json{{"title", "t"}, {"img", image}});
  syncAll();
  useDevice("B");
  syncAll();
  editPage("p", Json{{"title", "t"}});  // B removes the image
  useDevice("A");
  // Against the common base, B removed img and A added more, so the merge on B keeps title and
  // more and drops img. That leaves the file J without a reference.
  editPage("p", Json{{"title", "t"}, {"img", image}, {"more", 1}});  // A edits elsewhere
  syncAll();
  useDevice("B");
  // Only log entries from this position on belong to B's merging run; earlier syncs also wrote
  // this record.
  std::size_t from = store->log().size();
  syncAll();
  EXPECT_EQ(page("p")->content.value("more", 0), 1);
  EXPECT_FALSE(page("p")->content.contains("img"));
  EXPECT_FALSE(store->exists(remoteAssetKey("p", "J")));
  long record = -1;
  long removal = -1;
  for (std::size_t i = from; i < store->log().size(); ++i) {
    // Keeps the last write of the record but the first removal of the file, the strictest pair to
    // compare. Were the file removed first, another device could read a record that still
    // references it.
    if (store->log()[i] == "updateFile " + remotePageKey("p")) record = static_cast<long>(i);
    if (store->log()[i] == "delFile " + remoteAssetKey("p", "J") && removal < 0) removal = static_cast<long>(i);
  }
  ASSERT_GE(record, 0);
  ASSERT_GE(removal, 0);
  EXPECT_LT(record, removal);
  useDevice("A");
  syncAll();
  // A's own copy of the file goes too, once A takes over the merged content.
  EXPECT_EQ(localAsset("p", "J"), std::nullopt);
  expectDevicesEqual();
}

TEST_F(PageSyncTest, AMissingFileIsSkippedAndThePageStillSyncs) {
  addPage("p", Json{{"img", addAsset("p", "lost", "x")}, {"img2", addAsset("p", "kept", "y")}});
  // A file referenced here but never stored on this device.
  addPage("q", Json{{"img", Json{{"type", "image"}, {"url", pageLocalFileUrl("q", "never")}}}});
  ASSERT_NO_THROW(syncAll());
  EXPECT_TRUE(store->exists(remotePageKey("q")));
  // Removed straight from the store's directory, so p's record on the target still references a
  // file that B cannot download.
  std::filesystem::remove(store->fileOf(remoteAssetKey("p", "lost")));
  useDevice("B");
  ASSERT_NO_THROW(syncAll());
  ASSERT_TRUE(page("p"));
  ASSERT_TRUE(page("q"));
  EXPECT_EQ(localAsset("p", "kept"), "y");
  EXPECT_EQ(localAsset("p", "lost"), std::nullopt);
  // The file is still missing on a second run, which must pass over it again.
  ASSERT_NO_THROW(syncAll());
}

TEST_F(PageSyncTest, ADownloadedPageBelongsToTheCurrentAccount) {
  // This sync has no pages to send but leaves a manifest on the target, so B later meets a target
  // that has been synced before.
  syncAll();
  PageModel foreign;
  foreign.id = "z";
  foreign.uid = "someone-else";
  foreign.type = "doc";
  foreign.content = Json{{"t", 1}};
  foreign.ctime = nextTime();
  foreign.utime = foreign.ctime;
  putRemotePage(foreign);
  useDevice("B");
  syncAll();
  ASSERT_TRUE(page("z"));
  // The uid in the downloaded record is replaced by that of the account that is syncing.
  EXPECT_EQ(page("z")->uid, uid);
}

TEST_F(PageSyncTest, AnIdFromTheTargetThatIsNoFileNameIsSkipped) {
  syncAll();
  PageModel good;
  good.id = "good";
  good.uid = uid;
  good.type = "doc";
  good.content = Json{{"img", Json{{"type", "image"}, {"url", pageLocalFileUrl("good", "../../x")}}}};
  good.ctime = nextTime();
  good.utime = good.ctime;
  // The same unusable name is tried in two places: as the asset id in a valid page's content, and
  // as a page id in the snapshot. The valid page must still arrive, and it must be the only one.
  putRemotePage(good, {SnapshotModel{"../../x", good.utime}});
  useDevice("B");
  ASSERT_NO_THROW(syncAll());
  ASSERT_TRUE(page("good"));
  EXPECT_EQ(pages().size(), 1u);
  // The name climbs two directories, so this looks outside the page's own directory for a file
  // that should not have been written.
  EXPECT_FALSE(std::filesystem::exists(appSupport() / "deviceB" / "DATA" / "x"));
}

// Content nested deeper than the merge may compare: that page's merge is
// refused with an error naming it, both copies stay as they are, and the
// other pages sync.
TEST_F(PageSyncTest, AMergeOfContentNestedTooDeepKeepsBothCopies) {
  addPage("x", Json{{"v", 1}});
  syncAll();
  useDevice("B");
  syncAll();
  Json deep = test::deepObject(600, "v");
  // Both devices change x from the same base, which forces a merge on B; an edit on one side alone
  // would simply be copied over.
  editPage("x", deep);
  useDevice("A");
  editPage("x", Json{{"v", 2}});
  addPage("y", Json{{"w", 1}});
  syncAll();
  useDevice("B");
  // Counted after the switch to B, because useDevice installs another platform; only events added
  // by the next sync are examined.
  auto before = fakePlatform().crashReporter->events().size();
  ASSERT_NO_THROW(syncAll());
  ASSERT_TRUE(page("x"));
  EXPECT_EQ(page("x")->content, deep);
  ASSERT_TRUE(page("y"));
  std::optional<Json> onTarget;
  withSync([&onTarget](EntitySyncContext& context) -> Task<void> {
    std::optional<Json> data = co_await context.server.getPageData("x");
    onTarget = std::move(data);
  });
  ASSERT_TRUE(onTarget);
  // The target must still hold A's version, as B's deep content was neither merged nor pushed over
  // it.
  EXPECT_EQ((*onTarget)["content"], (Json{{"v", 2}}));
  auto events = fakePlatform().crashReporter->events();
  bool reported = false;
  for (std::size_t i = before; i < events.size(); ++i) {
    const std::string& text = events[i].message;
    // One single message must carry the error code, the statement that both copies are kept and
    // the id of the page.
    if (text.find("[sync_content_too_deep]") != std::string::npos &&
        text.find("both copies are kept") != std::string::npos && text.find("pageId: x") != std::string::npos) {
      reported = true;
    }
  }
  EXPECT_TRUE(reported);
}

}  // namespace
}  // namespace vellari::test
