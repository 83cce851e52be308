// One synchronisation of the current account with one storage target: the
// sync token, the manifests, the folder, page and widget syncs in this order,
// the new manifest (or the target's adopted as the local cache), and the
// token given back.
#pragma once

#include "models/sync_manifest.h"
#include "runtime/app_loop.h"
#include "utils/exception.h"
#include "services/sync/core/local/local.h"
#include "services/sync/target/entity_sync.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vellari {

class SyncServerService;

// The three entity syncs a run calls, in this order. The default runs the
// folder, page and widget syncs; tests of the run's own steps put simpler
// ones in their place.
struct EntitySyncs {
  std::function<Task<void>(EntitySyncContext& context)> folders;
  std::function<Task<void>(EntitySyncContext& context)> pages;
  std::function<Task<void>(EntitySyncContext& context, bool remoteManifestNewer)> widgets;
};
EntitySyncs defaultEntitySyncs();
// Replaces the entity syncs of every run from now on (nothing: the default).
void setEntitySyncsForTests(std::optional<EntitySyncs> syncs);

class SyncService {
 public:
  // `channelId` as the web application passed it to "runSync"; absent means
  // the channel configured in the account record.
  explicit SyncService(std::optional<std::string> channelId = std::nullopt);

  const std::optional<std::string>& channelId() const { return channelId_; }

  // One run; the manifest now valid for the target. Every failure is an
  // AppException whose data starts with "stage" (its code and message kept
  // when it already was one, "sync_unexpected_err" otherwise); the token is
  // given back after every failure except the own service's code "1009".
  // The run works on the account that was current when it started: an
  // account switch during the run stops it ("sync_target_changed") before it
  // writes anything into the new account.
  Task<SyncManifest> sync();
  // The pages the last `sync` left out of line (a file the target lacked, or
  // did not hold as sent), in the order found; the run itself completes.
  const std::vector<UnsyncedPage>& unsyncedPages() const { return unsynced_; }
  // The failure that tells of them (its code the first page's, data with
  // "stage" "pageSync", "pageId" and every page's "cause"), nothing when none.
  std::optional<AppException> unsyncedFailure() const;

  // Takes the sync token of the own web service for `channelId` (or "").
  Task<void> checkSyncAllow();
  Task<void> releaseSyncLock();

  // The manifest cached on this device for the target, or nothing. The
  // target's id comes from `serverService` when given, else from a new
  // remote side for `channelId`.
  Task<std::optional<SyncManifest>> getLocalSyncManifest(SyncServerService* serverService = nullptr);
  // The target's manifest, or nothing.
  Task<std::optional<SyncManifest>> getRemoteSyncManifest();
  Task<void> saveLocalSyncManifest(SyncManifest manifest, SyncServerService& serverService);

  // The size of the current account's local sync directory in bytes (0 when
  // it does not exist), and the same formatted with steps of 1024 ("0.00 B",
  // "1.50 KB", "1.00 MB", "2.00 GB").
  static Task<std::int64_t> getSyncDirByteSize();
  static Task<std::int64_t> getSyncDirByteSize(std::string uid);
  static Task<std::string> getFormatSyncStorageSize();
  static std::string formatStorageSize(std::int64_t bytes);

  // The settings key of the cached manifest.
  static std::string localManifestKey(const std::string& uid, const std::string& targetChannelId);

  static bool _isRemoteManifestUpdatedAfterLocal(const std::optional<SyncManifest>& remote,
                                                 const std::optional<SyncManifest>& local);
  static bool _snapshotChanged(const SnapshotStateModel& previous, const SnapshotStateModel& current);
  static bool _assetSnapshotChanged(const PageAssetSnapshot& previous, const PageAssetSnapshot& current);
  static Task<bool> _hasLocalChanges(SyncLocalService& local);

 private:
  Task<SyncManifest> _saveManifestAfterSync(std::optional<SyncManifest> localManifest,
                                            std::optional<SyncManifest> remoteManifest, SyncServerService& remote,
                                            bool newVersion);

  std::optional<std::string> channelId_;
  std::vector<UnsyncedPage> unsynced_;
};

// `data` merged after {"stage": stage}: a map's entries are laid over it,
// nothing keeps it, anything else adds "sourceData" with its text form.
Json _mergeErrorData(const std::optional<Json>& data, const Json& base);

}  // namespace vellari
