/*
 * Runs one sync of an account against its target and turns any failure into an error that tells
 * the stage reached. A run takes the sync token, binds the remote service to account and target,
 * reads both manifests and looks for local changes. It then syncs folders, pages and widgets
 * through one shared context, and saves the manifest last, so that a manifest is written only
 * after the three entity syncs have returned. Pages that a run leaves unsynced are collected on
 * the service and can be read as one failure afterwards. Helpers measure and format the size of
 * the account's local directory.
 */
#include "services/sync/sync.h"

#include "apis/sync/sync.h"
#include "runtime/attempt.h"
#include "services/database/database.h"
#include "services/pathservice/local.h"
#include "services/sync/core/server/channels/run_scope.h"
#include "services/sync/core/server/server.h"
#include "services/sync/target/folder.h"
#include "services/sync/target/page.h"
#include "services/sync/target/widget.h"
#include "utils/exception.h"
#include "utils/log.h"
#include "utils/shared_perf.h"
#include "utils/time.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string_view>
#include <unordered_map>

namespace vellari {

namespace fs = std::filesystem;

namespace {

// Empty means that a run uses the default entity syncs. Being a function-local static, it is built
// on first use.
std::optional<EntitySyncs>& entitySyncsOverride() {
  static std::optional<EntitySyncs> syncs;
  return syncs;
}

// The sync object lives in this coroutine's frame until its sync has finished; `context` is only
// referenced, so the caller must keep it alive for as long as the task runs.
Task<void> runFolderSync(EntitySyncContext& context) {
  FolderSync folders(context);
  co_await folders.sync();
}

Task<void> runPageSync(EntitySyncContext& context) {
  PageSync pages(context);
  co_await pages.sync();
}

Task<void> runWidgetSync(EntitySyncContext& context, bool remoteManifestNewer) {
  WidgetSync widgets(context, remoteManifestNewer);
  co_await widgets.sync();
}

}  // namespace

EntitySyncs defaultEntitySyncs() { return EntitySyncs{runFolderSync, runPageSync, runWidgetSync}; }

void setEntitySyncsForTests(std::optional<EntitySyncs> syncs) { entitySyncsOverride() = std::move(syncs); }

SyncService::SyncService(std::optional<std::string> channelId) : channelId_(std::move(channelId)) {}

// One manifest per account and target: uid "u1" with target "t1" gives "sync_manifest_u1_t1".
// Reading and saving must both build the key here, or a run would not find what the last one
// stored.
std::string SyncService::localManifestKey(const std::string& uid, const std::string& targetChannelId) {
  return "sync_manifest_" + uid + "_" + targetChannelId;
}

Task<void> SyncService::checkSyncAllow() { co_await getSyncTokenService(channelId_.value_or("")); }

Task<void> SyncService::releaseSyncLock() { co_await releaseSyncLockService(); }

// Without a service, one is built in this coroutine's frame and stays unbound, so the account is
// the current one. With a bound service the bound account names the key, which keeps it the same
// even if the user switches accounts during the run.
Task<std::optional<SyncManifest>> SyncService::getLocalSyncManifest(SyncServerService* serverService) {
  std::optional<SyncServerService> own;
  if (!serverService) serverService = &own.emplace(channelId_);
  std::string target = co_await serverService->getTargetChannelId();
  std::string uid;
  if (serverService->binding()) {
    uid = serverService->binding()->uid;
  } else {
    uid = co_await getCurrentUid();
  }
  std::optional<std::string> text = co_await getPrefStringValue(localManifestKey(uid, target));
  if (!text) co_return std::nullopt;
  co_return SyncManifest::tryParse(*text);
}

Task<std::optional<SyncManifest>> SyncService::getRemoteSyncManifest() {
  SyncServerService remote(channelId_);
  std::optional<SyncManifest> manifest = co_await remote.getSyncManifest();
  co_return manifest;
}

Task<void> SyncService::saveLocalSyncManifest(SyncManifest manifest, SyncServerService& serverService) {
  std::string target = co_await serverService.getTargetChannelId();
  std::string uid;
  if (serverService.binding()) {
    uid = serverService.binding()->uid;
  } else {
    uid = co_await getCurrentUid();
  }
  // The manifest tells the next run that this device holds the target's
  // data: what the run wrote into the database reaches the disk first.
  co_await database().makeDurable();
  co_await setPrefStringValue(localManifestKey(uid, target), manifest.toJson());
}

// The times are compared as text, which follows the order of time only as long as both have the
// same fixed-width format. Without a remote manifest the answer is false; without a local one, any
// remote time counts as newer. If both exist, an empty or equal time gives false.
bool SyncService::_isRemoteManifestUpdatedAfterLocal(const std::optional<SyncManifest>& remote,
                                                     const std::optional<SyncManifest>& local) {
  if (!remote) return false;
  if (!local) return !remote->updatedAt().empty();
  return !remote->updatedAt().empty() && !local->updatedAt().empty() && remote->updatedAt() > local->updatedAt();
}

// Order does not matter, and a differing time counts whether older or newer. An item replaced by
// another is found although the sizes match: {a, b} against {a, c} fails on the lookup of c.
bool SyncService::_snapshotChanged(const SnapshotStateModel& previous, const SnapshotStateModel& current) {
  if (previous.snapshots.size() != current.snapshots.size()) return true;
  // The first previous item of an id is the one compared.
  std::unordered_map<std::string_view, std::string_view> previousTimes;
  // The views point into `previous`, which must stay unchanged while the map is in use.
  previousTimes.reserve(previous.snapshots.size());
  for (const SnapshotModel& p : previous.snapshots) previousTimes.emplace(p.id, p.utime);
  for (const auto& item : current.snapshots) {
    auto it = previousTimes.find(item.id);
    if (it == previousTimes.end() || it->second != item.utime) return true;
  }
  return false;
}

bool SyncService::_assetSnapshotChanged(const PageAssetSnapshot& previous, const PageAssetSnapshot& current) {
  if (previous.size() != current.size()) return true;
  for (const auto& [pageId, ids] : current) {
    auto it = previous.find(pageId);
    if (it == previous.end() || !PageSync::_sameAssetIds(it->second, ids)) return true;
  }
  return false;
}

// Stops at the first difference, so the page rows are read here only when the folder, page and
// widget snapshots are all unchanged. Only then is there an asset snapshot to hand over to the
// page sync.
Task<bool> SyncService::_hasLocalChanges(SyncLocalService& local) {
  SnapshotStateModel prevFolders = co_await local.getFolderPrevSnapshot();
  SnapshotStateModel curFolders = co_await local.getFolderCurrentSnapshot();
  if (_snapshotChanged(prevFolders, curFolders)) co_return true;
  SnapshotStateModel prevPages = co_await local.getPagePrevSnapshot();
  SnapshotStateModel curPages = co_await local.getPageCurrentSnapshot();
  if (_snapshotChanged(prevPages, curPages)) co_return true;
  SnapshotStateModel prevWidgets = co_await local.getWidgetPrevSnapshot();
  SnapshotStateModel curWidgets = co_await local.getWidgetCurrentSnapshot();
  if (_snapshotChanged(prevWidgets, curWidgets)) co_return true;
  PageAssetSnapshot prevAssets = co_await local.getPageAssetPrevSnapshot();
  // Kept by `local`: the page sync takes the same rows up (takePages) unless
  // something was written in between.
  std::shared_ptr<const std::vector<PageModel>> pages = co_await local.readPages();
  PageAssetSnapshot current = PageSync::_buildPageAssetSnapshot(*pages);
  // Must be worked out before `current` is moved away below.
  const bool changed = _assetSnapshotChanged(prevAssets, current);
  // Built once: the page sync takes it with the rows.
  local.keepPageAssetSnapshot(std::move(pages), std::move(current));
  co_return changed;
}

Task<SyncManifest> SyncService::_saveManifestAfterSync(std::optional<SyncManifest> localManifest,
                                                       std::optional<SyncManifest> remoteManifest,
                                                       SyncServerService& remote, bool newVersion) {
  // Nothing to publish: the target's manifest is taken over as the local one, and its version does
  // not rise.
  if (!newVersion && remoteManifest) {
    co_await saveLocalSyncManifest(*remoteManifest, remote);
    co_return *remoteManifest;
  }
  // A missing manifest counts as version 1 on its side.
  std::int64_t version = SyncManifest::nextVersion(localManifest ? localManifest->version() : 1,
                                                   remoteManifest ? remoteManifest->version() : 1);
  SyncManifest manifest(version, getUTCTimeStr());
  // The target comes first: if this write fails, the local manifest stays as it was and does not
  // claim a version that the target never received.
  co_await remote.saveSyncManifest(manifest);
  co_await saveLocalSyncManifest(manifest, remote);
  co_return manifest;
}

// `stage` is set before each step and lives outside the steps, so the failure handling below can
// still name the step that threw.
Task<SyncManifest> SyncService::sync() {
  std::string stage = "checkSyncAllow";
  ChannelRunScope runScope;
  // The coroutine reaches `stage` and `this` through the closure, so `steps` has to outlive the
  // task; it does, as a local awaited in this same frame.
  auto steps = [&]() -> Task<SyncManifest> {
    co_await checkSyncAllow();

    stage = "createServices";
    SyncServerService remote(channelId_);

    stage = "prepareManifest";
    // From here on the run belongs to this account and target.
    co_await remote.bind();
    // Refers into `remote`, and is valid only because bind() has filled the binding before.
    const SyncTargetBinding& bound = *remote.binding();
    SyncLocalService local(makeSyncBaseTarget(bound.targetChannelId, bound.origin), bound.uid);
    std::optional<SyncManifest> localManifest = co_await getLocalSyncManifest(&remote);
    std::optional<SyncManifest> remoteManifest = co_await remote.getSyncManifest();
    bool remoteNewer = _isRemoteManifestUpdatedAfterLocal(remoteManifest, localManifest);
    bool localChanged = co_await _hasLocalChanges(local);
    // A run that pushed and then failed before its manifest was written left
    // the flag: without a new manifest version no other device would look.
    bool pending = co_await local.isManifestPending();
    bool newVersion = localChanged || !remoteManifest || pending;
    // Set before anything is pushed. If a run pushes pages and then fails in "widgetSync", the
    // flag survives; the next run may find no local changes, but still gets `newVersion` true and
    // writes a manifest.
    if (newVersion && !pending) co_await local.setManifestPending(true);
    unsynced_.clear();
    EntitySyncContext context{local, remote, remoteManifest.has_value(), &unsynced_};

    // Taken by value, so the whole run uses one set of syncs even if the override is changed
    // meanwhile.
    const EntitySyncs syncs = entitySyncsOverride().value_or(defaultEntitySyncs());

    stage = "folderSync";
    co_await syncs.folders(context);

    stage = "pageSync";
    co_await syncs.pages(context);

    stage = "widgetSync";
    co_await syncs.widgets(context, remoteNewer);

    stage = "saveSyncManifest";
    SyncManifest manifest = co_await _saveManifestAfterSync(localManifest, remoteManifest, remote, newVersion);
    // Cleared only once both manifests are saved; a failure before this point leaves the flag for
    // the next run.
    if (newVersion) co_await local.setManifestPending(false);

    stage = "releaseSyncLock";
    co_await releaseSyncLock();
    co_return manifest;
  };
  // The failure is caught as a value because C++ does not allow co_await inside a catch handler,
  // and giving back the lock has to be awaited.
  Attempt<SyncManifest> synced = co_await attempt(steps);
  if (synced.ok()) co_return std::move(synced).value();

  std::exception_ptr failure = synced.error();
  loger().error("sync failed stage=" + stage + " channelId=" + channelId_.value_or(""), failure);
  std::optional<AppException> app;
  try {
    std::rethrow_exception(failure);
  } catch (const AppException& e) {
    app = e;
  } catch (...) {
  }
  // The other holder of the token keeps it: nothing is given back.
  if (app && app->code() == "1009") throw *app;
  // A failure to release is only logged, so that the caller gets the error that ended the run and
  // not this later one.
  try {
    co_await releaseSyncLock();
  } catch (...) {
    loger().error("release sync lock failed", std::current_exception());
  }
  Json base = Json::object();
  base["stage"] = stage;
  // An AppException keeps its code and message and gains the stage in its data; anything else
  // becomes "sync_unexpected_err" with a cause text.
  if (app) throw AppException(app->code(), app->message(), _mergeErrorData(app->data(), base));
  base["cause"] = safeErrorText(failure);
  throw AppException("sync_unexpected_err", std::nullopt, base);
}

// Code and page id come from the first unsynced page, while the causes of all are joined: "x" and
// "y" give "x; y".
std::optional<AppException> SyncService::unsyncedFailure() const {
  if (unsynced_.empty()) return std::nullopt;
  std::string causes;
  for (const UnsyncedPage& page : unsynced_) {
    if (!causes.empty()) causes += "; ";
    causes += page.cause;
  }
  Json data = Json::object();
  data["stage"] = "pageSync";
  data["pageId"] = unsynced_.front().pageId;
  data["cause"] = causes;
  return AppException(unsynced_.front().code, std::nullopt, std::move(data));
}

Json _mergeErrorData(const std::optional<Json>& data, const Json& base) { return mergeErrorData(base, data); }

Task<std::int64_t> SyncService::getSyncDirByteSize() {
  std::string uid = co_await getCurrentUid();
  std::int64_t size = co_await getSyncDirByteSize(uid);
  co_return size;
}

// A missing directory counts as 0 bytes. Once the walk has begun, a filesystem error throws
// instead of giving a partial sum.
Task<std::int64_t> SyncService::getSyncDirByteSize(std::string uid) {
  std::string base = co_await localPathService().getBasePath(uid);
  std::error_code ec;
  if (!fs::is_directory(base, ec)) co_return 0;
  std::int64_t total = 0;
  for (fs::recursive_directory_iterator it(base), end; it != end; ++it) {
    if (it->is_regular_file()) total += static_cast<std::int64_t>(it->file_size());
  }
  co_return total;
}

// Picks the largest unit that reaches 1, in steps of 1024: 1536 gives "1.50 KB" and 1023 gives
// "1023.00 B". The unit is chosen before rounding, so 1048575 gives "1024.00 KB", not "1.00 MB".
std::string SyncService::formatStorageSize(std::int64_t n) {
  double k = static_cast<double>(n) / 1024, m = k / 1024, g = m / 1024;
  char text[64];
  if (g >= 1) {
    std::snprintf(text, sizeof text, "%.2f GB", g);
  } else if (m >= 1) {
    std::snprintf(text, sizeof text, "%.2f MB", m);
  } else if (k >= 1) {
    std::snprintf(text, sizeof text, "%.2f KB", k);
  } else {
    std::snprintf(text, sizeof text, "%.2f B", static_cast<double>(n));
  }
  return text;
}

Task<std::string> SyncService::getFormatSyncStorageSize() {
  std::int64_t n = co_await getSyncDirByteSize();
  co_return formatStorageSize(n);
}

}  // namespace vellari
