#include "services/sync/sync_run_support.h"

#include "apis/config/config.h"
#include "models/folder_model.h"
#include "services/database/folder.h"
#include "services/sync/core/local/local.h"
#include "services/sync/core/server/server.h"
#include "services/sync/target/entity_sync.h"
#include "utils/shared_perf.h"

#include <cstdlib>
#include <fstream>

namespace vellari::test {

OwnServiceFixture::OwnServiceFixture(const std::filesystem::path& appSupport, FakeWebServiceOptions options) {
  assets = std::make_unique<TempDir>();
  std::filesystem::create_directories(assets->path() / "config");
  setenv("VELLARI_ASSETS_DIR", assets->str().c_str(), 1);
  // The service has to exist before the configuration is built, because its origin is written into
  // the two prefixes.
  service = std::make_unique<FakeWebService>(appSupport / "official", options);
  setAppConfigUrlForTests(service->url("/config/v1/config.json"));
  Json config{{"version", 1}, {"api_prefix", service->origin()}, {"us_api_prefix", service->origin()}};
  service->setConfig(config);
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // anything reads it.
  std::ofstream(assets->path() / "config" / "config.json") << config.dump();
  service->setTokens("access-1", "refresh-1");
}

OwnServiceFixture::~OwnServiceFixture() {
  service.reset();
  setAppConfigUrlForTests(std::nullopt);
  // The variable is cleared before the directory object goes, so it doesn't outlive the directory
  // it names.
  unsetenv("VELLARI_ASSETS_DIR");
  assets.reset();
}

void OwnServiceFixture::signIn() {
  std::string token = Json{{"access_token", "access-1"}, {"refresh_token", "refresh-1"}}.dump();
  run([token]() -> Task<void> { co_await setPrefStringValue("webview__auth_token_u1", token); });
}

void SyncRunTest::SetUp() {
  SyncServerTest::SetUp();
  // Comes after the base SetUp because it needs appSupport(). The raw service pointer below is
  // borrowed from own.
  own = std::make_unique<OwnServiceFixture>(appSupport());
  service = own->service.get();
  addFakeAccount("u1");
  OwnServiceFixture::signIn();
  useStandInSyncs();
}

void SyncRunTest::TearDown() {
  setEntitySyncsForTests(std::nullopt);
  service = nullptr;
  own.reset();
  SyncServerTest::TearDown();
}

namespace {

enum class Collection { folders, pages, widgets };

// Leaves both sides with the same snapshot, taken once at the start of the stage. The target is
// written before the local snapshot, so a failed upload doesn't leave a local record of a finished
// push. Only folders also send their data; for pages and widgets the snapshot alone is written.
Task<void> standIn(Collection which, EntitySyncContext& context) {
  SyncLocalService& local = context.local;
  SyncServerService& remote = context.server;
  switch (which) {
    case Collection::folders: {
      SnapshotStateModel current = co_await local.getFolderCurrentSnapshot();
      std::vector<FolderModel> folders = co_await local.getFolders();
      co_await remote.saveFolderData(folders);
      co_await remote.saveFolderSnapshot(current);
      co_await local.saveFolderSnapshot(current);
      break;
    }
    case Collection::pages: {
      SnapshotStateModel current = co_await local.getPageCurrentSnapshot();
      co_await remote.savePageSnapshot(current);
      co_await local.savePageSnapshot(current);
      PageAssetSnapshot none;
      co_await local.savePageAssetSnapshot(std::move(none));
      break;
    }
    case Collection::widgets: {
      SnapshotStateModel current = co_await local.getWidgetCurrentSnapshot();
      co_await remote.saveWidgetSnapshot(current);
      co_await local.saveWidgetSnapshot(current);
      break;
    }
  }
}

}  // namespace

void SyncRunTest::useStandInSyncs() {
  EntitySyncs syncs;
  syncs.folders = [this](EntitySyncContext& context) -> Task<void> {
    if (beforeStage) co_await beforeStage("folderSync", context);
    co_await standIn(Collection::folders, context);
  };
  syncs.pages = [this](EntitySyncContext& context) -> Task<void> {
    if (beforeStage) co_await beforeStage("pageSync", context);
    co_await standIn(Collection::pages, context);
  };
  syncs.widgets = [this](EntitySyncContext& context, bool) -> Task<void> {
    if (beforeStage) co_await beforeStage("widgetSync", context);
    co_await standIn(Collection::widgets, context);
  };
  setEntitySyncsForTests(syncs);
}

void SyncRunTest::setPref(const std::string& key, const std::string& value) {
  run([key, value]() -> Task<void> { co_await setPrefStringValue(key, value); });
}

std::optional<std::string> SyncRunTest::pref(const std::string& key) {
  return run([key]() -> Task<std::optional<std::string>> {
    auto v = co_await getPrefStringValue(key);
    co_return v;
  });
}

void SyncRunTest::addLocalFolder(const std::string& title) {
  run([title]() -> Task<void> {
    // The folder gets the uid that is current at the time of the call, so a test that switches
    // accounts has to add its folders in the right order.
    std::string uid = co_await getCurrentUid();
    FolderModel folder = FolderModel::createNewFolder(std::nullopt, false, title, uid);
    co_await inserFolderDB(folder);
  });
}

std::optional<SyncManifest> SyncRunTest::remoteManifest() {
  auto bytes = store->read("vellari/DATA/u1/snapshots/manifest.json");
  // An empty result can mean that there is no file or that its text is not a manifest.
  if (!bytes) return std::nullopt;
  return SyncManifest::tryParse(*bytes);
}

std::vector<std::string> SyncRunTest::tokenRequests() const {
  std::vector<std::string> out;
  for (const auto& r : service->requests())
    if (r.path() == "/api/sync/token") out.push_back(r.method);
  return out;
}

}  // namespace vellari::test
