/*
 * Simulates two devices in one process by pointing the database, settings and path service at one
 * device's directory at a time. Every helper that reads or writes local data works on the device
 * chosen last by useDevice, so a test has to switch before it looks at the other side. Syncs go
 * through withSync, which builds new local and server services for each run, while the fake target
 * and the clock outlive a switch and are common to both devices. Service calls are coroutines, and
 * run lets the tests use them as ordinary steps.
 */
#include "services/sync/target/entity_sync_test_support.h"

#include "services/database/database.h"
#include "services/database/folder.h"
#include "services/database/page.h"
#include "services/database/widget.h"
#include "services/pathservice/local.h"
#include "services/sync/core/local/local.h"
#include "services/sync/core/server/server.h"
#include "services/sync/target/folder.h"
#include "services/sync/target/page.h"
#include "services/sync/target/widget.h"
#include "support/core/fake_platform.h"
#include "utils/file.h"
#include "utils/shared_perf.h"
#include "utils/time.h"

#include <algorithm>
#include <filesystem>

namespace vellari::test {

void EntitySyncTest::SetUp() {
  SyncServerTest::SetUp();
  // B comes first because the last useDevice call decides the current device, and tests are to
  // begin on A.
  for (const char* name : {"B", "A"}) {
    useDevice(name);
    addFakeAccount(uid);
  }
}

void EntitySyncTest::useDevice(const std::string& name) {
  // The database, settings and path service are reset before the new platform is installed, so
  // that they start afresh on the new root. Nothing on disk is removed, so a return to "A" finds
  // deviceA with the data it held before.
  resetDatabaseForTests();
  resetPrefsForTests();
  localPathService().resetForTests();
  std::filesystem::path root = appSupport() / ("device" + name);
  std::filesystem::create_directories(root / "tmp");
  installFakePlatform(root.string());
  device_ = name;
}

void EntitySyncTest::withSync(std::function<Task<void>(EntitySyncContext&)> fn) {
  run([&fn]() -> Task<void> {
    SyncServerService server;
    co_await server.bind();
    // The local side is built from the server's binding, so bind must have completed first.
    SyncLocalService local(makeSyncBaseTarget(server.binding()->targetChannelId, server.binding()->origin));
    std::optional<SyncManifest> manifest = co_await server.getSyncManifest();
    // Whether the target has a manifest is settled here, before fn runs. A manifest saved inside
    // fn, as syncAll does, changes this flag only for the next withSync.
    EntitySyncContext context{local, server, manifest.has_value()};
    co_await fn(context);
  });
}

void EntitySyncTest::syncFolders() {
  withSync([](EntitySyncContext& context) -> Task<void> {
    FolderSync folders(context);
    co_await folders.sync();
  });
}

void EntitySyncTest::syncPages() {
  withSync([](EntitySyncContext& context) -> Task<void> {
    PageSync pages(context);
    co_await pages.sync();
  });
}

void EntitySyncTest::syncWidgets(bool remoteManifestNewer) {
  withSync([remoteManifestNewer](EntitySyncContext& context) -> Task<void> {
    WidgetSync widgets(context, remoteManifestNewer);
    co_await widgets.sync();
  });
}

void EntitySyncTest::syncAll() {
  withSync([](EntitySyncContext& context) -> Task<void> {
    std::optional<SyncManifest> before = co_await context.server.getSyncManifest();
    FolderSync folders(context);
    co_await folders.sync();
    PageSync pages(context);
    co_await pages.sync();
    WidgetSync widgets(context, false);
    co_await widgets.sync();
    // The version follows from the manifest read before the three syncs, or from 1 on a target
    // without one. Saving comes last, so a sync that throws skips it.
    int version = SyncManifest::nextVersion(1, before ? before->version() : 1);
    co_await context.server.saveSyncManifest(SyncManifest(version, getUTCTimeStr()));
  });
}

std::string EntitySyncTest::nextTime() {
  // Times of the past, a second apart, so that every edit differs from the
  // one before and a merge ("now") is later than all of them.
  ++clock_;
  char buf[32];
  // The counter is not reset by useDevice, so times also increase across devices and the later
  // edit is known whichever device made it. Count 61 gives 00:01:01 and count 3661 gives 01:01:01.
  // The fixed width makes text order equal time order within the day.
  std::snprintf(buf, sizeof buf, "2026-01-01 %02d:%02d:%02d", clock_ / 3600, clock_ / 60 % 60, clock_ % 60);
  return buf;
}

PageModel EntitySyncTest::addPage(const std::string& id, Json content, std::optional<std::string> pid) {
  PageModel page;
  page.id = id;
  page.uid = uid;
  page.pid = std::move(pid);
  page.type = "doc";
  page.content = std::move(content);
  page.text_content = "";
  page.external = Json::object();
  page.ctime = nextTime();
  page.utime = page.ctime;
  run([page]() -> Task<void> { co_await replacePageDB(page); });
  return page;
}

void EntitySyncTest::editPage(const std::string& id, Json content) {
  std::optional<PageModel> found = page(id);
  // A failed assertion leaves only this helper; the calling test goes on without the edit.
  ASSERT_TRUE(found) << id;
  found->content = std::move(content);
  found->utime = nextTime();
  // The whole record is written back, so pid, ctime and content_snapshot keep their stored values
  // and only content and utime change.
  PageModel edited = *found;
  run([edited]() -> Task<void> { co_await replacePageDB(edited); });
}

FolderModel EntitySyncTest::addFolder(const std::string& title, std::optional<std::string> pid) {
  FolderModel folder = FolderModel::createNewFolder(std::move(pid), false, title, uid);
  // The times set by createNewFolder are replaced, so that folders and pages share one ordered
  // clock.
  folder.ctime = nextTime();
  folder.utime = folder.ctime;
  run([folder]() -> Task<void> { co_await replaceFolderDB(folder); });
  return folder;
}

void EntitySyncTest::putFolder(FolderModel folder) {
  run([folder]() -> Task<void> { co_await replaceFolderDB(folder); });
}

void EntitySyncTest::putWidgets(std::vector<Json> list) {
  run([list]() -> Task<void> { co_await replaceWidgetSyncDataDB(list); });
}

Json EntitySyncTest::addAsset(const std::string& pageId, const std::string& assetId, const std::string& bytes) {
  std::string u = uid;
  std::string dir = run([u, pageId]() -> Task<std::string> {
    std::string d = co_await localPathService().getPageAssetsDirPath(u, pageId);
    co_return d;
  });
  // Only the file is written; the page need not exist yet, which lets a test call this while
  // building the content for addPage.
  writeFileAtomically(dir + "/" + assetId, bytes);
  return Json{{"type", "image"}, {"url", pageLocalFileUrl(pageId, assetId)}};
}

std::vector<PageModel> EntitySyncTest::pages() {
  auto list = run([]() -> Task<std::vector<PageModel>> {
    std::vector<PageModel> p = co_await queryPagesDB();
    co_return p;
  });
  // Sorting by id makes comparisons between devices independent of the order the query returns.
  std::sort(list.begin(), list.end(), [](const PageModel& a, const PageModel& b) { return a.id < b.id; });
  return list;
}

std::vector<FolderModel> EntitySyncTest::folders() {
  auto list = run([]() -> Task<std::vector<FolderModel>> {
    std::vector<FolderModel> f = co_await queryFolderDB();
    co_return f;
  });
  std::sort(list.begin(), list.end(), [](const FolderModel& a, const FolderModel& b) { return a.id < b.id; });
  return list;
}

std::vector<Json> EntitySyncTest::widgets() {
  auto list = run([]() -> Task<std::vector<Json>> {
    std::vector<Json> w = co_await queryWidgetSyncDataDB();
    co_return w;
  });
  std::sort(list.begin(), list.end(), [](const Json& a, const Json& b) { return a["id"] < b["id"]; });
  return list;
}

std::optional<PageModel> EntitySyncTest::page(const std::string& id) {
  return run([id]() -> Task<std::optional<PageModel>> {
    std::vector<PageModel> p = co_await queryPagesDB(id);
    if (p.empty()) co_return std::nullopt;
    co_return p.front();
  });
}

std::optional<std::string> EntitySyncTest::localAsset(const std::string& pageId, const std::string& assetId) {
  std::string u = uid;
  std::string dir = run([u, pageId]() -> Task<std::string> {
    std::string d = co_await localPathService().getPageAssetsDirPath(u, pageId);
    co_return d;
  });
  return readFileIfExists(dir + "/" + assetId);
}

std::string EntitySyncTest::remoteAssetKey(const std::string& pageId, const std::string& assetId) const {
  return "vellari/DATA/" + uid + "/pages/" + pageId + "/assets/" + assetId;
}

std::string EntitySyncTest::remotePageKey(const std::string& pageId) const {
  return "vellari/DATA/" + uid + "/pages/" + pageId + "/data.json";
}

void EntitySyncTest::afterOperation(const std::string& operation, const std::string& key,
                                    FakeDirStore::Callback edit) {
  // All copies of the callback share this flag, so a later operation with the same log entry does
  // not run the edit again.
  auto done = std::make_shared<bool>(false);
  std::string entry = operation + " " + key;
  // One check after each of the next operations; the first match runs it.
  for (std::size_t n = 0; n <= 80; ++n) {
    // Checks are placed at positions 0 to 80; an operation that comes after them leaves the edit
    // unrun.
    store->between(n, [this, entry, edit, done]() -> Task<void> {
      if (*done || store->log().empty() || store->log().back() != entry) co_return;
      *done = true;
      co_await edit();
    });
  }
}

void EntitySyncTest::expectDevicesEqual() {
  // Copied because collect overwrites device_; the last line needs it to give the test back its
  // device.
  std::string back = device_;
  auto collect = [this](const std::string& name) {
    useDevice(name);
    std::vector<PageModel> p = pages();
    // The snapshot is each device's own merge base and may differ even when the pages agree.
    for (PageModel& page : p) page.content_snapshot = std::nullopt;
    return std::make_tuple(p, folders(), widgets());
  };
  auto a = collect("A");
  auto b = collect("B");
  EXPECT_EQ(std::get<0>(a), std::get<0>(b)) << "pages differ";
  EXPECT_EQ(std::get<1>(a), std::get<1>(b)) << "folders differ";
  EXPECT_EQ(std::get<2>(a), std::get<2>(b)) << "widgets differ";
  useDevice(back);
}

}  // namespace vellari::test
