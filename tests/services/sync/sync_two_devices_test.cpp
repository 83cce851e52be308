// Two devices of one account, each with its own application-support
// directory, synchronising whole runs (token, manifests, folders, pages,
// widgets) with one directory-backed target and the fake own web service.
// Every scenario ends with both collections equal by value, the attached
// files equal byte for byte and every file on the target readable with the
// account's secret.
#include "services/sync/sync.h"

#include "apis/config/config.h"
#include "providers/sync_provider/sync_provider.h"
#include "runtime/async.h"
#include "services/database/folder.h"
#include "services/database/page.h"
#include "services/sync/core/server/server.h"
#include "services/sync/target/entity_sync.h"
#include "services/sync/target/entity_sync_test_support.h"
#include "support/fake_web_service.h"
#include "utils/shared_perf.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

namespace vellari::test {
namespace {

namespace fs = std::filesystem;

// Timers of the sync state that never fire and a success hold that ends at
// once: the runs here are started by hand.
class ImmediateTimers : public SyncTimerSource {
 public:
  class NoHandle : public Handle {
   public:
    // There is nothing to cancel, because schedule drops the callback it is given.
    void cancel() override {}
  };
  // Returns a real handle rather than null, so a caller can call cancel on it as usual.
  std::unique_ptr<Handle> schedule(Duration, std::function<void()>) override { return std::make_unique<NoHandle>(); }
  Task<void> sleep(Duration) override { co_return; }
};

// Switches one process between devices "A" and "B". useDevice picks the device that the database,
// file and settings helpers work on, and it stays picked until the next call, so an assertion
// after runOn looks at the device that ran last.
class TwoDeviceSyncTest : public EntitySyncTest {
 protected:
  void SetUp() override {
    EntitySyncTest::SetUp();
    assets = std::make_unique<TempDir>();
    fs::create_directories(assets->path() / "config");
    setenv("VELLARI_ASSETS_DIR", assets->str().c_str(), 1);
    service = std::make_unique<FakeWebService>(appSupport() / "official");
    setAppConfigUrlForTests(service->url("/config/v1/config.json"));
    Json config{{"version", 1}, {"api_prefix", service->origin()}, {"us_api_prefix", service->origin()}};
    service->setConfig(config);
    std::ofstream(assets->path() / "config" / "config.json") << config.dump();
    service->setTokens("access-1", "refresh-1");
    // Tokens are stored in each device's own settings, so both have to sign in. A comes last and
    // is the current device when a test starts.
    for (const char* name : {"B", "A"}) {
      useDevice(name);
      std::string token = Json{{"access_token", "access-1"}, {"refresh_token", "refresh-1"}}.dump();
      run([token]() -> Task<void> { co_await setPrefStringValue("webview__auth_token_u1", token); });
    }
  }
  void TearDown() override {
    // The web service and the process-wide settings go first; the base fixture with the devices
    // and the store is taken down last.
    service.reset();
    setAppConfigUrlForTests(std::nullopt);
    unsetenv("VELLARI_ASSETS_DIR");
    assets.reset();
    EntitySyncTest::TearDown();
  }

  // One whole run on `name`; the device stays the current one.
  SyncManifest runOn(const std::string& name) {
    useDevice(name);
    std::optional<SyncManifest> out = run([]() -> Task<std::optional<SyncManifest>> {
      SyncService service;
      SyncManifest manifest = co_await service.sync();
      co_return manifest;
    });
    return *out;
  }
  // The device stays the current one after the failure, so a test can look at what the broken run
  // left there.
  AppException failedRunOn(const std::string& name) {
    useDevice(name);
    return appErrorOf([]() -> Task<void> {
      SyncService service;
      co_await service.sync();
    });
  }
  // A, B, A: what both devices hold afterwards is everything.
  void settle() {
    // One run each wouldn't do: A's first run can't see what B still has to push, so A needs a
    // second one after B.
    runOn("A");
    runOn("B");
    runOn("A");
  }

  // The files every page of the current device references, read locally.
  std::map<std::string, std::optional<std::string>> localFiles() {
    std::map<std::string, std::optional<std::string>> out;
    for (const PageModel& p : pages()) {
      for (const PageAssetModel& asset : p.extractAssetsFromContent()) {
        // The key joins page and asset id, as in "p1/three". A missing file is stored as an empty
        // optional and so stays different from an existing file of zero bytes.
        out[p.id + "/" + asset.id] = localAsset(p.id, asset.id);
      }
    }
    return out;
  }

  // Both devices equal by value and by file bytes, and every file on the
  // target opens with the account's secret.
  void expectConverged() {
    expectDevicesEqual();
    // The comparison switches devices, so the current one is remembered and put back at the end; a
    // test can go on with its own assertions afterwards.
    std::string back = device();
    useDevice("A");
    auto a = localFiles();
    useDevice("B");
    auto b = localFiles();
    EXPECT_EQ(a, b) << "attached files differ";
    // Two devices that both lack a file would compare equal, so presence is checked separately.
    // Going through A's map is enough, since B's has just been compared with it.
    for (const auto& [key, bytes] : a) EXPECT_TRUE(bytes) << "missing local file " << key;
    expectTargetReadable();
    useDevice(back);
  }

  // Picks the reader by the file's place on the target. A path that fits no branch ends in false
  // and fails the test, so a new kind of file on the target needs a branch here.
  void expectTargetReadable() {
    const std::string base = "vellari/DATA/" + uid + "/";
    for (const std::string& key : store->keys()) {
      // ASSERT_EQ returns from this function only; the caller goes on after it.
      ASSERT_EQ(key.rfind(base, 0), 0u) << key;
      std::string rest = key.substr(base.size());
      bool ok = run([rest]() -> Task<bool> {
        SyncServerService remote;
        if (rest == "snapshots/manifest.json") {
          auto manifest = co_await remote.getSyncManifest();
          co_return manifest.has_value();
        }
        if (rest == "snapshots/folder.json") {
          auto s = co_await remote.readFolderSnapshot();
          co_return s.has_value();
        }
        if (rest == "snapshots/pages.json") {
          auto s = co_await remote.readPageSnapshot();
          co_return s.has_value();
        }
        if (rest == "snapshots/widget.json") {
          auto s = co_await remote.readWidgetSnapshot();
          co_return s.has_value();
        }
        if (rest == "folders/folder.json") {
          // No result is looked at here: a folder file that can't be read has to show by an
          // exception, which ends the test.
          co_await remote.getFolderData();
          co_return true;
        }
        if (rest == "widgets/widget.json") {
          co_await remote.getWidgetData();
          co_return true;
        }
        const std::string pagesDir = "pages/";
        if (rest.rfind(pagesDir, 0) == 0) {
          std::string inner = rest.substr(pagesDir.size());
          // For "pages/p1/assets/three", inner is "p1/assets/three", which splits into page id
          // "p1" and tail "assets/three"; the asset id is what follows "assets/". A file lying
          // directly in pages/ has no slash left and counts as unknown.
          auto slash = inner.find('/');
          if (slash == std::string::npos) co_return false;
          std::string pageId = inner.substr(0, slash);
          std::string tail = inner.substr(slash + 1);
          if (tail == "data.json") {
            auto data = co_await remote.getPageData(pageId);
            co_return data.has_value();
          }
          const std::string assetsDir = "assets/";
          if (tail.rfind(assetsDir, 0) == 0) {
            auto bytes = co_await remote.getPageAsset(pageId, tail.substr(assetsDir.size()));
            co_return bytes.has_value();
          }
        }
        co_return false;
      });
      EXPECT_TRUE(ok) << "unreadable or unknown file on the target: " << key;
    }
  }

  std::unique_ptr<TempDir> assets;
  std::unique_ptr<FakeWebService> service;
};

TEST_F(TwoDeviceSyncTest, AFirstSyncFillsAnEmptyTargetAndASecondDeviceJoins) {
  const std::string mib(1024 * 1024, 'm');
  // Files of zero bytes, 1 MiB and 3 MiB cover the empty case and large transfers. The pattern
  // shifts by one with each block of 4096 bytes, for example byte 0 is 0 and byte 4096 is 1, so
  // swapped neighbouring blocks would be noticed.
  std::string three(3 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < three.size(); ++i) three[i] = static_cast<char>(i * 7 + i / 4096);
  FolderModel folder = addFolder("Notes");
  Json content = Json{{"blocks", Json::array({addAsset("p1", "zero", ""), addAsset("p1", "one", mib),
                                              addAsset("p1", "three", three)})}};
  addPage("p1", content, folder.id);
  addPage("p2", Json{{"t", "second"}});
  putWidgets({Json{{"id", "w1"}, {"kind", "clock"}, {"ctime", nextTime()}, {"utime", "2026-01-01 00:00:10"}}});

  SyncManifest first = runOn("A");
  EXPECT_TRUE(store->exists(remoteAssetKey("p1", "three")));
  SyncManifest joined = runOn("B");
  EXPECT_EQ(joined, first);  // joining changes nothing on the target
  ASSERT_TRUE(page("p1"));
  EXPECT_EQ(localAsset("p1", "three"), three);
  // Compares with an empty string, not with a missing value: the zero-byte file must really exist
  // on B.
  EXPECT_EQ(localAsset("p1", "zero"), "");
  runOn("A");
  expectConverged();
}

TEST_F(TwoDeviceSyncTest, EditsOfDifferentFieldsBothSurvive) {
  addPage("p", Json{{"title", "t0"}, {"body", "b0"}});
  settle();
  useDevice("A");
  // Each device changes one field and keeps the other at its base value. If either page were taken
  // whole, the other device's edit would be lost; only a merge by field against the common base
  // gives tA with bB.
  editPage("p", Json{{"title", "tA"}, {"body", "b0"}});
  useDevice("B");
  editPage("p", Json{{"title", "t0"}, {"body", "bB"}});
  runOn("A");
  runOn("B");
  runOn("A");
  ASSERT_TRUE(page("p"));
  EXPECT_EQ(page("p")->content, (Json{{"title", "tA"}, {"body", "bB"}}));
  expectConverged();
}

TEST_F(TwoDeviceSyncTest, EditsOfOneFieldEndWithTheNewerOnBoth) {
  addPage("p", Json{{"title", "t0"}});
  settle();
  useDevice("A");
  editPage("p", Json{{"title", "older"}});
  useDevice("B");
  // B edits after A, so its title is the newer one. A single field can't hold both values, so A
  // has to give up its own title in its second run.
  editPage("p", Json{{"title", "newer"}});
  runOn("A");
  runOn("B");
  runOn("A");
  ASSERT_TRUE(page("p"));
  EXPECT_EQ(page("p")->content, (Json{{"title", "newer"}}));
  expectConverged();
}

TEST_F(TwoDeviceSyncTest, AnEditedPageOutlivesItsDeletionWithItsFiles) {
  Json content = Json{{"img", addAsset("p", "pic", "bytes-of-pic")}};
  addPage("p", content);
  addPage("q", Json{{"t", 1}});
  settle();
  useDevice("A");
  run([]() -> Task<void> { co_await deletePageDB("p"); });
  useDevice("B");
  // The edited page keeps the same reference to the picture, so the file is still needed after A's
  // deletion.
  Json edited = Json{{"img", content["img"]}, {"t", "edited"}};
  editPage("p", edited);
  runOn("A");
  // B finds the page gone from the target but changed locally, so it puts the page back as an
  // insert, and it has to bring the file along.
  runOn("B");
  runOn("A");
  ASSERT_TRUE(page("p"));
  EXPECT_EQ(page("p")->content, edited);
  // A is the current device here, the one that deleted the page, so page and file must have come
  // back from the target.
  EXPECT_EQ(localAsset("p", "pic"), "bytes-of-pic");
  expectConverged();
}

TEST_F(TwoDeviceSyncTest, AFolderDeletedOnOneDeviceKeepsThePageEditedOnTheOther) {
  FolderModel folder = addFolder("F");
  addPage("edited", Json{{"t", 1}}, folder.id);
  addPage("untouched", Json{{"t", 1}}, folder.id);
  settle();
  useDevice("A");
  std::string id = folder.id;
  // A deletes the folder while both pages are still in it; B doesn't know of this when it edits
  // one of them.
  run([id]() -> Task<void> { co_await deleteFolderDB(id); });
  useDevice("B");
  editPage("edited", Json{{"t", 2}});
  runOn("A");
  runOn("B");
  runOn("A");
  EXPECT_TRUE(folders().empty());
  EXPECT_FALSE(page("untouched"));
  ASSERT_TRUE(page("edited"));
  EXPECT_EQ(page("edited")->content, (Json{{"t", 2}}));
  // The page survives but its folder does not, so it must end up without a parent rather than
  // point to a deleted folder.
  EXPECT_EQ(page("edited")->pid, std::nullopt);
  expectConverged();
}

TEST_F(TwoDeviceSyncTest, AWidgetCreatedWhileTheOtherDeviceSyncsFirstSurvives) {
  putWidgets({Json{{"id", "w1"}, {"v", 1}, {"ctime", nextTime()}, {"utime", nextTime()}}});
  settle();
  useDevice("A");
  // w1 is listed again with its old value of v, which leaves w2 as the widget that is new on A.
  putWidgets({Json{{"id", "w1"}, {"v", 1}, {"ctime", "2026-01-01 00:00:01"}, {"utime", "2026-01-01 00:00:02"}},
              Json{{"id", "w2"}, {"v", "new on A"}, {"ctime", nextTime()}, {"utime", nextTime()}}});
  useDevice("B");
  addPage("fromB", Json{{"t", 1}});
  // B goes first, so A's run meets a target that has changed since A last synced. w2 must not be
  // taken for a widget that was deleted there.
  runOn("B");
  runOn("A");
  runOn("B");
  auto list = widgets();
  // B ran last, so this is the list on the device that did not create w2.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1]["id"], "w2");
  expectConverged();
}

TEST_F(TwoDeviceSyncTest, AFailedManifestWriteIsAnnouncedByTheNextRun) {
  addPage("p", Json{{"t", 1}});
  settle();
  SyncManifest before = runOn("B");
  useDevice("A");
  editPage("p", Json{{"t", 2}});
  const std::string manifestKey = "vellari/DATA/" + uid + "/snapshots/manifest.json";
  // Only the manifest write is made to fail, so A's edit of the page reaches the target without
  // being announced.
  store->failPath(manifestKey, [] { return test::httpStatusError(500, "busy"); }, "updateFile");
  AppException e = failedRunOn("A");
  EXPECT_EQ(e.data()->at("stage"), "saveSyncManifest");
  store->clearFaults();
  SyncManifest announced = runOn("A");
  // A had nothing left to push in this run, yet the manifest has to be newer than the one B knows,
  // or B would see no reason to sync.
  EXPECT_TRUE(announced.isNewerThan(before));
  // The other device's check sees a newer manifest and pulls the edit.
  useDevice("B");
  bool newer = run([]() -> Task<bool> {
    SyncService service;
    auto remote = co_await service.getRemoteSyncManifest();
    auto local = co_await service.getLocalSyncManifest();
    // The first operand guards against a target without a manifest. The local side is passed as an
    // optional, so a device without a cached manifest can be compared as well.
    co_return remote && remote->isNewerThan(local);
  });
  EXPECT_TRUE(newer);
  runOn("B");
  EXPECT_EQ(page("p")->content, (Json{{"t", 2}}));
  expectConverged();
}

// A page on the target whose id or file id would leave the account's
// directory: that item is skipped, everything else arrives, and nothing is
// written anywhere outside the test's directories.
TEST_F(TwoDeviceSyncTest, ACraftedRemoteIdIsSkippedAndNothingLeavesTheRoots) {
  addPage("good", Json{{"t", 1}});
  // This run leaves a real page snapshot on the target, which the entries below are added to.
  runOn("A");
  useDevice("A");
  withSync([](EntitySyncContext& context) -> Task<void> {
    PageModel crafted;
    crafted.id = "evil";
    crafted.uid = "u1";
    crafted.type = "doc";
    // Here the page id is an ordinary name and only the file id in the address climbs out of the
    // directory. The other entry below has such a path as its page id and gets no page data at
    // all.
    crafted.content = Json{{"img", Json{{"type", "image"}, {"url", pageLocalFileUrl("evil", "../../x")}}}};
    crafted.external = Json::object();
    crafted.ctime = "2026-01-01 00:00:00";
    crafted.utime = "2026-01-01 00:00:00";
    // Written through the server service, so the page is stored in the form B expects and B gets
    // as far as looking at the ids.
    co_await context.server.savePageData(crafted);
    SnapshotStateModel snapshot = co_await context.server.getPageSnapshot();
    snapshot.snapshots.push_back(SnapshotModel{"../../x", "2026-01-01 00:00:00"});
    snapshot.snapshots.push_back(SnapshotModel{"evil", "2026-01-01 00:00:00"});
    co_await context.server.savePageSnapshot(snapshot);
  });
  const fs::path outside = appSupport().parent_path();
  // The listing is taken before B's run and compared by path afterwards, so a file created next to
  // the devices' directories would show up as a difference.
  std::set<fs::path> before;
  for (const auto& entry : fs::directory_iterator(outside)) before.insert(entry.path());

  runOn("B");
  EXPECT_TRUE(page("good"));
  EXPECT_FALSE(page("../../x"));
  std::set<fs::path> after;
  for (const auto& entry : fs::directory_iterator(outside)) after.insert(entry.path());
  EXPECT_EQ(after, before);
  // B is the current device now, so this walks B's own directory. Both ids end in "x", so a file
  // of that name anywhere below it would mean that one of them had been used as a path.
  for (const auto& entry : fs::recursive_directory_iterator(appSupport())) {
    EXPECT_NE(entry.path().filename(), "x") << entry.path();
  }
}

TEST_F(TwoDeviceSyncTest, AnEditMadeDuringARunReachesTheOtherDevice) {
  addPage("p", Json{{"t", "base"}});
  settle();
  useDevice("A");
  editPage("p", Json{{"t", "first"}});
  // While A's run waits for the target, the person edits the page again.
  afterOperation("updateFile", remotePageKey("p"), [this]() -> Task<void> {
    std::vector<PageModel> found = co_await queryPagesDB(std::string("p"));
    PageModel edited = found.front();
    edited.content = Json{{"t", "during"}};
    edited.utime = "2026-01-01 12:00:00";
    co_await replacePageDB(edited);
  });
  runOn("A");
  // The run must not write its own, older state over the edit made in the meantime.
  EXPECT_EQ(page("p")->content, (Json{{"t", "during"}}));
  // B may first receive the uploaded "first". A's next run then has to see "during" as a new
  // change and push it, and B's second run picks it up.
  runOn("B");
  runOn("A");
  runOn("B");
  EXPECT_EQ(page("p")->content, (Json{{"t", "during"}}));
  expectConverged();
}

TEST_F(TwoDeviceSyncTest, TwoRunsAskedForAtOnceRunOneAfterTheOther) {
  addPage("p", Json{{"t", 1}});
  useDevice("A");
  auto notifier = std::make_shared<SyncStateNotifier>(std::make_shared<ImmediateTimers>());
  run([notifier]() -> Task<void> {
    auto done = std::make_shared<int>(0);
    auto event = std::make_shared<AsyncEvent>();
    // The lambda captures nothing and takes its state as parameters by value. Those are copied
    // into the coroutine frame, so a spawned task doesn't depend on this lambda or on the caller's
    // locals.
    auto one = [](std::shared_ptr<SyncStateNotifier> n, std::shared_ptr<int> count,
                  std::shared_ptr<AsyncEvent> ended) -> Task<void> {
      co_await n->runSync(std::nullopt, false);
      // Whichever run ends second sets the event; without the wait below, the outer task would
      // finish while the runs were still going.
      if (++*count == 2) ended->set();
    };
    spawn(one(notifier, done, event));
    spawn(one(notifier, done, event));
    co_await event->wait();
  });
  // The notifier reports a failed run in its state, so the status has to be checked here.
  EXPECT_NE(notifier->state().status, SyncStatus::failed) << notifier->state().errorMessage.value_or("");
  std::vector<std::string> token;
  for (const auto& r : service->requests())
    if (r.path() == "/api/sync/token") token.push_back(r.method);
  // Overlapping runs would show as two POSTs in a row. Alternating requests mean that the second
  // run asked for the token only after the first had given it back.
  EXPECT_EQ(token, (std::vector<std::string>{"POST", "DELETE", "POST", "DELETE"}));
  runOn("B");
  runOn("A");
  ASSERT_TRUE(page("p"));
  expectConverged();
}

}  // namespace
}  // namespace vellari::test
