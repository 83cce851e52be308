// The local side of a sync run: the account's records in the local database
// and the sync's own files in the account's base directory (the snapshots of
// the last successful sync and the pages' attached files).
#pragma once

#include "models/folder_model.h"
#include "models/page_model.h"
#include "models/snapshot_model.h"
#include "services/database/page.h"
#include "runtime/task.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vellari {

// Page id -> the asset ids its content references, ascending.
using PageAssetSnapshot = std::map<std::string, std::vector<std::string>>;

// What a run has begun on one collection and not yet closed by saving the
// collection's base: the rows it takes from the target as they are there
// (id -> the target's update time), and the ids whose files on the target it
// writes or deletes. A run killed before it saves the base leaves it for
// the next run, which thus tells a row pulled from the target from an edit,
// and finds the files of pages that no snapshot on the target lists.
struct SyncJournal {
  std::map<std::string, std::string> pulled;
  std::set<std::string> written;
  bool empty() const { return pulled.empty() && written.empty(); }
  // Adds what `other` holds (its times win).
  void add(const SyncJournal& other);
};

// The identity of a storage target as the local base remembers it: the
// account's channel id and the channel's origin text.
std::string makeSyncBaseTarget(const std::string& channelId, const std::string& origin);

// Every operation works on one account: the one the service is bound to
// (the sync run's), or else the current account read anew at each call.
// A bound service never touches another account: every operation first
// checks that the bound account is still the current one and fails with
// AppException "sync_target_changed" (data: operation, changed = "account")
// before it reads or writes anything once it is not, and every file path it
// builds and every page it stores carries the bound account id.
//
// The snapshots of the last successful sync are the base of the next one, so
// they are only meaningful for the target they were synced with. A service
// bound to a target (the sync run's) records, beside each saved snapshot,
// which target it was written for, and reads a snapshot written for any
// other target (or for none recorded) as empty: a run against a new target
// then sees only additions, never deletions. The record's entry is dropped
// before a snapshot is replaced and set again after it, so a failure or a
// crash in between leaves a snapshot that reads as foreign, never one that
// names the wrong target. An unbound service reads the files as they are,
// and a snapshot it saves is recorded for no target.
class SyncLocalService {
 public:
  SyncLocalService() = default;
  explicit SyncLocalService(std::string baseTarget) : baseTarget_(std::move(baseTarget)) {}
  SyncLocalService(std::string baseTarget, std::string uid)
      : baseTarget_(std::move(baseTarget)), uid_(std::move(uid)) {}

  const std::optional<std::string>& uid() const { return uid_; }
  const std::optional<std::string>& baseTarget() const { return baseTarget_; }

  // The local snapshots of the last successful sync. A missing file (or one
  // written for another target, see above) gives an empty snapshot of
  // version "1". Fails with AppException "sync_get_snapshot_err".
  Task<SnapshotStateModel> getFolderPrevSnapshot();
  Task<SnapshotStateModel> getPagePrevSnapshot();
  Task<SnapshotStateModel> getWidgetPrevSnapshot();
  // The snapshot stored in the file at `path`, or an empty one of version
  // "1" when there is no file. Any failure (reading, JSON that is not an
  // object, decoding) is logged and raised as "sync_get_snapshot_err".
  Task<SnapshotStateModel> getPrevSnapshotByPath(std::string path);

  // The current account's rows as (id, utime), version "1". Failures are
  // logged and raised as "sync_get_snapshot_err".
  Task<SnapshotStateModel> getFolderCurrentSnapshot();
  Task<SnapshotStateModel> getPageCurrentSnapshot();
  Task<SnapshotStateModel> getWidgetCurrentSnapshot();

  // Replaces the local snapshot file atomically (a crash leaves the old file
  // or the new one, never a part), once every commit of the database so far
  // is durable (AppDatabase::makeDurable). Failures are logged and raised as
  // "sync_save_snapshot_err".
  Task<void> saveFolderSnapshot(SnapshotStateModel snapshot);
  Task<void> savePageSnapshot(SnapshotStateModel snapshot);
  Task<void> saveWidgetSnapshot(SnapshotStateModel snapshot);

  // The journal of `collection` ("folder", "pages" or "widget") for the
  // bound target: empty when there is none, or when it was written for
  // another target or by an unbound service. Saving the collection's base
  // snapshot removes it. Fails with "sync_get_snapshot_err" and
  // "sync_save_snapshot_err".
  Task<SyncJournal> getSyncJournal(std::string collection);
  Task<void> saveSyncJournal(std::string collection, SyncJournal journal);

  // The page-asset snapshot; a missing file gives an empty map. A member
  // that is not an array reads as an empty list, and every element is
  // turned into text. Fails with "sync_get_snapshot_err".
  Task<PageAssetSnapshot> getPageAssetPrevSnapshot();
  // Writes the map (each list sorted ascending) atomically. Fails with
  // "sync_save_snapshot_err".
  Task<void> savePageAssetSnapshot(PageAssetSnapshot snapshot);

  // The page's attached files live under the account's base (the bound or
  // the current one), whatever uid the page record carries. The page id and the asset id must each be
  // one file-name component (AppException "invalid_path_component"
  // otherwise, before any path is built); other errors propagate.
  Task<bool> hasPageAsset(PageModel page, std::string assetId);
  // Replaces the file atomically.
  Task<void> savePageAsset(std::string assetId, PageModel page, std::vector<std::uint8_t> bytes);
  // Where savePageAsset writes the file (its folder made), for a writer
  // that replaces it atomically itself (a download streamed into place).
  Task<std::string> pageAssetFilePath(std::string assetId, PageModel page);
  // It is not an error if the file does not exist.
  Task<void> deletePageAsset(std::string pageId, std::string assetId);
  // Deletes pages/<pageId>/assets with everything in it; not an error if it
  // does not exist.
  Task<void> deletePageAssets(std::string pageId);

  Task<std::vector<PageModel>> getPages();
  // The same rows, kept for the next takePages.
  Task<std::shared_ptr<const std::vector<PageModel>>> readPages();
  // The rows the last readPages kept when the database has committed
  // nothing since that read began (databaseCommitCount), else the rows read
  // now; nothing stays kept either way.
  Task<std::shared_ptr<const std::vector<PageModel>>> takePages();
  // The page-asset snapshot a caller built of `pages` (rows readPages gave),
  // kept for takePageAssetSnapshot.
  void keepPageAssetSnapshot(std::shared_ptr<const std::vector<PageModel>> pages, PageAssetSnapshot snapshot);
  // What keepPageAssetSnapshot kept when it was built of these very rows
  // (the same object takePages gave back), else nothing; nothing stays kept.
  std::optional<PageAssetSnapshot> takePageAssetSnapshot(const std::shared_ptr<const std::vector<PageModel>>& pages);
  // Fails with "Bad state: No element" when the current account has no such page.
  Task<PageModel> getPage(std::string id);
  // The current account's page, or nothing.
  Task<std::optional<PageModel>> findPage(std::string id);
  Task<void> insertPage(PageModel page);
  Task<void> updatePage(PageModel page);
  Task<void> deletePage(std::string id);

  Task<std::vector<FolderModel>> getFolders();
  // Fails with "Bad state: No element" when the current account has no such folder.
  Task<FolderModel> getFolder(std::string id);
  // The current account's folder, or nothing.
  Task<std::optional<FolderModel>> findFolder(std::string id);
  Task<void> inserFolder(FolderModel folder);
  Task<void> updateFolder(FolderModel folder);
  Task<void> deleteFolder(std::string id);
  Task<void> clearPagesFolder(std::string id);

  Task<std::vector<Json>> getWidgetSyncData();
  Task<void> replaceWidgetSyncData(std::vector<Json> widgets);

  // The writes of a sync that read a row before a network wait: each writes
  // only while the row (the widget rows: the set of ids and their update
  // times) is still as it was read (`expectedUtime` nullopt: absent), and
  // gives false, writing nothing, when it changed in the meantime.
  Task<bool> updatePageIfUnchanged(PageModel page, std::optional<std::string> expectedUtime);
  Task<bool> updateFolderIfUnchanged(FolderModel folder, std::optional<std::string> expectedUtime);
  Task<bool> replaceWidgetSyncDataIfUnchanged(std::vector<Json> widgets, std::vector<SnapshotModel> expected);
  // Records the content that the target now holds for the page as its
  // content_snapshot, whatever was edited since; the update time stays.
  Task<void> savePageContentSnapshot(std::string id, Json content);
  // The same for several pages, in one transaction.
  Task<void> savePageContentSnapshots(std::vector<PageContentSnapshot> snapshots);
  // Deletes exactly these rows, nothing below them.
  Task<void> deletePageRows(std::vector<std::string> ids);
  Task<void> deleteFolderRows(std::vector<std::string> ids);
  // Moves the row to the top level (pid null), update time now.
  Task<void> movePageToTopLevel(std::string id);
  Task<void> moveFolderToTopLevel(std::string id);
  // Whether the last run against the bound target pushed changes whose
  // manifest is not written yet; kept in the local base so that a failed
  // manifest write (or a run that failed after it pushed) is followed by a
  // new manifest version on the next run. False for an unbound target.
  Task<bool> isManifestPending();
  Task<void> setManifestPending(bool pending);

  // deleteBaseDirByUid of the current account.
  Task<void> deleteBaseDir();
  // Deletes the account's local base directory with everything in it; an
  // account without one is left alone. Links inside are removed as links.
  // When the recursive delete fails, it is logged ("delete base dir
  // failed"), every direct entry is deleted on its own (errors ignored) and
  // the directory is deleted once more; an error of that last try propagates.
  Task<void> deleteBaseDirByUid(std::string uid);

 private:
  Task<SnapshotStateModel> readPrevSnapshot(std::string path, const char* collection);
  Task<void> writeSnapshot(std::string path, SnapshotStateModel snapshot, const char* collection,
                           const char* logMessage);

  // The account of this call: the bound one after the check, else the current one.
  Task<std::string> account(const char* operation);
  Task<std::string> accountBase(const char* operation);

  std::optional<std::string> baseTarget_;
  std::optional<std::string> uid_;
  // What readPages read last, and the commit count seen before it asked
  // (nothing when something was committed while it read).
  std::shared_ptr<const std::vector<PageModel>> readPages_;
  std::uint64_t readPagesCommits_ = 0;
  // keepPageAssetSnapshot's snapshot and the rows it was built of.
  std::shared_ptr<const std::vector<PageModel>> assetSnapshotRows_;
  std::optional<PageAssetSnapshot> assetSnapshot_;
};

}  // namespace vellari
