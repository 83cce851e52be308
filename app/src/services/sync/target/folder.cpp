/*
 * Brings the local folders and the target's in line: compare both sides, take over the target's
 * changes, then push the whole local list. The base times kept by the first stage tell the second
 * whether a folder was edited here, so preparation must run first. Edited folders are merged or
 * kept, while untouched ones give way to the target's version or become candidates for deletion.
 * The push reads the folders after the pull, so merged results go out with it, and it ends by
 * storing the pushed list as the new local base.
 */
#include "services/sync/target/folder.h"

#include "services/sync/core/local/local.h"
#include "services/sync/core/server/server.h"
#include "services/sync/target/removal.h"
#include "utils/exception.h"
#include "utils/log.h"

#include <set>
#include <unordered_map>
#include <vector>

namespace vellari {

FolderSync::FolderSync(EntitySyncContext context) : context_(context) {}

Task<void> FolderSync::sync() { co_await runListSync(*this, "folder"); }

Task<ResolvedOperation> FolderSync::prepareSyncOperation() {
  ResolvedOperation operations = co_await prepareCollection(context_, SyncCollection::folder, snapshots_);
  baseTimes_ = snapshotTimes(snapshots_.base);
  co_return operations;
}

Task<void> FolderSync::applyServerOperationToLocal(ResolvedOperation operations) {
  // Only the apply half, index 1, is used; the push sends the complete list instead of single
  // operations.
  const SyncOperationModel& apply = operations[1];
  std::vector<FolderModel> serverFolders = co_await context_.server.getFolderData();
  std::unordered_map<std::string, const FolderModel*> serverById;
  serverById.reserve(serverFolders.size());
  // The map points into serverFolders, so that vector must stay alive and unchanged until the last
  // lookup. For a repeated id the first folder counts.
  for (const FolderModel& folder : serverFolders) serverById.emplace(folder.id, &folder);
  // The journal must be saved before the first row is written. Otherwise a run cut short in the
  // loops below would leave pulled rows that look like local edits next time.
  co_await journalPulls(context_, SyncCollection::folder, snapshots_, apply);
  for (const SnapshotModel& item : apply.insert) co_await takeServerFolder(item.id, serverById);
  // Updates before deletions: a folder the target moved out of a deleted
  // one is in its new place before its old parent goes.
  for (const SnapshotModel& item : apply.update) co_await takeServerFolder(item.id, serverById);
  std::vector<std::string> deleted;
  for (const SnapshotModel& item : apply.delete_) deleted.push_back(item.id);
  co_await applyDeletions(std::move(deleted));
}

Task<void> FolderSync::takeServerFolder(std::string id,
                                        const std::unordered_map<std::string, const FolderModel*>& serverFolders) {
  auto found = serverFolders.find(id);
  const FolderModel* remote = found == serverFolders.end() ? nullptr : found->second;
  // The snapshot names a folder that the folder data lacks. Throwing here ends the run before the
  // push stage can overwrite the target's list.
  if (!remote) {
    throw AppException("sync_remote_payload_err", std::nullopt,
                       Json{{"folderId", id}, {"cause", "missing remote folder data"}});
  }
  for (int attempt = 0; attempt < kWriteAttempts; ++attempt) {
    // Read afresh on each try, so that a row changed since the last try is compared and merged in
    // its newest state.
    std::optional<FolderModel> mine = co_await context_.local.findFolder(id);
    std::optional<std::string> expected;
    FolderModel next = *remote;
    if (mine) {
      expected = mine->utime;
      auto base = baseTimes_.find(id);
      // Example: with base time 5, a local folder at 5 is untouched and is replaced, while one at
      // 6 is merged. A folder missing from the base counts as changed.
      bool changedHere = base == baseTimes_.end() || base->second != mine->utime;
      // Changed on both sides (also: both created the id, or an edit made
      // while this run waited for the target): merge. Changed only on the
      // target: the target's folder as it is.
      if (changedHere) {
        next = mine->mergerFromServer(*remote);
        // The merge added nothing to the local folder, so there is no row to write, and the push
        // sends it as it stands.
        if (next == *mine) co_return;
      }
    }
    bool written = co_await context_.local.updateFolderIfUnchanged(next, expected);
    if (written) co_return;
  }
  loger().warning("folder " + id + " kept changing during the sync; left for the next run");
}

Task<void> FolderSync::applyDeletions(std::vector<std::string> ids) {
  if (ids.empty()) co_return;
  std::vector<FolderModel> folders = co_await context_.local.getFolders();
  std::unordered_map<std::string, std::vector<const FolderModel*>> foldersById;
  foldersById.reserve(folders.size());
  for (const FolderModel& folder : folders) foldersById[folder.id].push_back(&folder);
  std::set<std::string> deleted;
  for (const std::string& id : ids) {
    auto same = foldersById.find(id);
    // Already gone here, so there is nothing left to delete.
    if (same == foldersById.end()) continue;
    for (const FolderModel* found : same->second) {
      const FolderModel& folder = *found;
      auto base = baseTimes_.find(id);
      if (base != baseTimes_.end() && base->second == folder.utime) {
        deleted.insert(id);
      } else {
        // Edited here while this run waited: the edit wins over the deletion.
        loger().info("folder " + id + " changed locally; kept although the target deleted it");
      }
    }
  }
  // Every candidate was missing or kept, so the pages need not be read.
  if (deleted.empty()) co_return;
  std::vector<PageModel> pages = co_await context_.local.getPages();
  SnapshotStateModel pageBase = co_await context_.local.getPagePrevSnapshot();
  std::vector<TreeRow> folderRows;
  for (const FolderModel& f : folders) folderRows.push_back(TreeRow{f.id, f.pid, f.utime});
  std::vector<TreeRow> pageRows;
  for (const PageModel& p : pages) pageRows.push_back(TreeRow{p.id, p.pid, p.utime});
  // The plan receives the base times of the pages besides the current rows, so page edits made
  // here can be told from untouched pages.
  RemovalPlan plan = planRemoteDeletion(folderRows, pageRows, snapshotTimes(pageBase), deleted, {});
  for (const std::string& pageId : plan.pages) {
    try {
      // Assets go before the rows, so a run that stops in this loop still has its page rows. A
      // failure is logged and does not hold back the other deletions.
      co_await context_.local.deletePageAssets(pageId);
    } catch (const std::exception&) {
      loger().error("delete local page assets failed pageId=" + pageId, std::current_exception());
    }
  }
  co_await context_.local.deletePageRows(plan.pages);
  co_await context_.local.deleteFolderRows(plan.folders);
  for (const std::string& folderId : plan.foldersToTop) co_await context_.local.moveFolderToTopLevel(folderId);
  for (const std::string& pageId : plan.pagesToTop) co_await context_.local.movePageToTopLevel(pageId);
}

Task<void> FolderSync::applyLocalOperationToServer() {
  std::vector<FolderModel> folders = co_await context_.local.getFolders();
  // The snapshot of exactly the list pushed: a folder edited after this read
  // differs from the base and goes out with the next run.
  SnapshotStateModel snapshot = snapshotOfRows(folders);
  // The data goes before the snapshot that lists it. In the opposite order, a run stopped in
  // between would leave a snapshot naming folders without data, which takeServerFolder rejects.
  co_await context_.server.saveFolderData(folders);
  co_await context_.server.saveFolderSnapshot(snapshot);
  // The local base moves last, once both writes to the target have succeeded. If either throws,
  // the old base remains and the local changes still differ from it in the next run.
  co_await context_.local.saveFolderSnapshot(snapshot);
}

}  // namespace vellari
