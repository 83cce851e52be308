// The remote side of a sync: every file the sync engine reads from or writes
// to the account's storage target, encrypted in the sync envelopes (the
// manifest stays plain), with one failure mapping for all of them.
#pragma once

#include "models/folder_model.h"
#include "models/page_model.h"
#include "models/snapshot_model.h"
#include "models/sync_manifest.h"
#include "services/sync/core/server/channels/channels.h"
#include "services/sync/core/server/crypto.h"

#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vellari {

// What a service is bound to from its first file operation on: the account,
// its secret and its target. A service never reads or writes once any of
// them has changed.
struct SyncTargetBinding {
  std::string uid;
  std::optional<std::string> secret;
  std::string targetChannelId;
  std::string origin;
};

class SyncServerService {
 public:
  // `channelId` null means the account's own choice of channel.
  explicit SyncServerService(std::optional<std::string> channelId = std::nullopt);
  ~SyncServerService();
  SyncServerService(const SyncServerService&) = delete;
  SyncServerService& operator=(const SyncServerService&) = delete;

  // The current account id.
  Task<std::string> getUID();
  // A channel built anew for this call (not bound, not checked).
  Task<std::shared_ptr<BaseChannel>> getChannel();
  Task<std::string> getTargetChannelId();

  // Binds the service to the current account, its secret and its resolved
  // target now (the first file operation does it otherwise). It is not an
  // error to call it again: a bound service checks instead. Every file
  // operation afterwards fails with AppException "sync_target_changed"
  // (data: operation, path, changed = "account", "secret" or "channel")
  // before it touches the target when the current account, its secret, or
  // its channel id or origin is no longer the bound one.
  Task<void> bind();
  const std::optional<SyncTargetBinding>& binding() const { return binding_; }

  // The encrypted JSON files (snapshots, folder, widget and page records)
  // are written only when their content differs from what the target holds
  // as far as this service knows: the plain JSON it last read from or wrote
  // to the same path. A run over an unchanged collection thus reads and
  // writes nothing else than its reads. A path read as missing, deleted, or
  // whose read or write failed counts as unknown and is always written.

  // The target's manifest, or nothing (first sync).
  Task<std::optional<SyncManifest>> getSyncManifest();
  Task<void> saveSyncManifest(SyncManifest manifest);

  // The snapshots, nothing when the file is absent: lets a caller tell a
  // target without the file from one whose snapshot has no items.
  Task<std::optional<SnapshotStateModel>> readFolderSnapshot();
  Task<std::optional<SnapshotStateModel>> readPageSnapshot();
  Task<std::optional<SnapshotStateModel>> readWidgetSnapshot();
  // The same, an empty snapshot (version "1") for an absent file.
  Task<SnapshotStateModel> getFolderSnapshot();
  Task<SnapshotStateModel> getPageSnapshot();
  Task<SnapshotStateModel> getWidgetSnapshot();
  Task<void> saveFolderSnapshot(SnapshotStateModel snapshot);
  Task<void> savePageSnapshot(SnapshotStateModel snapshot);
  Task<void> saveWidgetSnapshot(SnapshotStateModel snapshot);

  // The folders of {"data": [...]}; empty for an absent file; a file without
  // a "data" list fails ("sync_remote_file_corrupted").
  Task<std::vector<FolderModel>> getFolderData();
  Task<void> saveFolderData(std::vector<FolderModel> folders);
  // Copies of the maps under "data"; empty for an absent file or "data".
  Task<std::vector<Json>> getWidgetData();
  Task<void> saveWidgetData(std::vector<Json> widgets);
  // The decrypted page record, or nothing when the file is absent.
  Task<std::optional<Json>> getPageData(std::string pageId);
  // Writes the page's map with content_snapshot null (the caller's page is
  // not changed).
  Task<void> savePageData(PageModel page);
  // It is not an error if the file was already gone.
  Task<void> deletePageData(std::string pageId);

  // The asset's plain bytes, or nothing when the file is absent.
  Task<std::optional<Bytes>> getPageAsset(std::string pageId, std::string assetId);
  // The same file decoded straight into the local file `destination` while
  // it arrives (through a temporary file beside it that replaces it once the
  // whole file is decoded), never held in memory whole: true when written,
  // false when the file is absent. The failures are getPageAsset's; one of
  // the local file propagates unmapped, and after any failure `destination`
  // is untouched.
  Task<bool> downloadPageAsset(std::string pageId, std::string assetId, std::string destination);
  // Uploads the local asset file of the current account, masked in the asset
  // envelope through a temporary file that is removed afterwards, and checks
  // what the target stored by reading back its first and last 4 KiB (each
  // one byte further than the file goes), never the whole file: true when
  // they are what was sent. A target that keeps only part of a file (or
  // more) while it reports success, or whose copy cannot be checked, gives
  // false (logged); the caller must not publish a record that references it.
  Task<bool> savePageAsset(std::string pageId, std::string assetId);
  Task<void> deletePageAsset(std::string pageId, std::string assetId);
  // Removes the page's assets directory on the target.
  Task<void> deletePageAssets(std::string pageId);
  // Removes every remote file of the current account, the manifest included.
  Task<void> clearServerData();

  // Maps a failure of `operation` on `path` to an AppException and logs it
  // once; never returns. Ids given to the operations above must be single
  // file-name components ("invalid_path_component" otherwise).
  [[noreturn]] static void _throwSyncServerException(std::exception_ptr error, const std::string& path,
                                                     const std::string& operation,
                                                     const BaseChannel* channel = nullptr,
                                                     std::optional<std::int64_t> byteLength = std::nullopt);

 private:
  struct EncryptedJson {
    Json value;
    std::int64_t byteLength = 0;
  };

  // The channel for one file operation, after the binding check.
  Task<std::shared_ptr<BaseChannel>> boundChannel(std::string uid, std::string operation, std::string path);
  Task<std::optional<Bytes>> _getEncryptedBytes(std::string uid, std::string path);
  // A file's decrypted bytes and the length of its envelope.
  struct PlainFile {
    Bytes plain;
    std::int64_t byteLength = 0;
  };
  // The decrypted file; a failure to open it is raised as "decryptJson".
  Task<std::optional<PlainFile>> _getPlainFile(std::string uid, std::string path);
  // Its JSON object, remembered as what the target holds at `path`; a
  // failure is raised as "decryptJson".
  Json _parsePlainJson(const PlainFile& file, const std::string& path);
  Task<std::optional<EncryptedJson>> _getEncryptedJson(std::string uid, std::string path);
  Task<void> _saveEncryptedJson(std::string uid, std::string path, Json value);
  // The same for a value given as its text (Json::dump).
  Task<void> _saveEncryptedText(std::string uid, std::string path, std::string text);
  Task<std::optional<SnapshotStateModel>> readSnapshot(std::string uid, std::string path, std::string operation);
  Task<void> saveSnapshot(std::string uid, std::string path, SnapshotStateModel snapshot);
  Task<std::string> secretForCrypto();
  // What the target holds at `path` is now `value` (the plain JSON), or
  // unknown (nothing).
  void remember(const std::string& path, const Json* value);
  bool holds(const std::string& path, const Bytes& digest) const;

  std::optional<std::string> channelId_;
  SyncServerChannelService channelService_;
  SyncServerCryptoService crypto_;
  std::optional<SyncTargetBinding> binding_;
  // path -> digest of the plain JSON text the target holds there.
  std::map<std::string, Bytes> held_;
};

}  // namespace vellari
