// The page sync: brings the account's pages and their attached files in line
// between the local database and the storage target. Pages travel one by one;
// a page that both sides changed is merged three-way with the content as last
// synchronised as the base.
#pragma once

#include "models/page_model.h"
#include "services/sync/core/local/local.h"
#include "services/sync/core/utils/operation.h"
#include "services/sync/target/entity_sync.h"

#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace vellari {

class PageSync {
 public:
  explicit PageSync(EntitySyncContext context);
  PageSync(const PageSync&) = delete;
  PageSync& operator=(const PageSync&) = delete;

  // "prepare", "applyServerOperationToLocal", "downloadMissingLocalAssets",
  // "applyLocalOperationToServer"; a failure is logged with the stage ("page
  // sync failed stage=...") and raised unchanged. The local page and
  // page-asset snapshots are written last.
  Task<void> sync();

  Task<ResolvedOperation> prepareSyncOperation();
  // Inserts and updates from the target (a page changed only there is taken
  // as it is, one changed on both sides merged), then deletions (only the
  // deleted pages, and the pages below them that this device left as they
  // were; the others move to the top level). Every write checks that the
  // local row is still as it was read. An item whose id is not a valid file
  // name, or whose merge is refused, is logged and left as it is on both
  // sides; every other item still syncs. A file the target lacks leaves the
  // page reported and its files owed (leaveUnsynced); nothing is deleted
  // because of it.
  Task<void> applyServerOperationToLocal(ResolvedOperation operations);
  // Fetches the files of pages pushed as inserts that are missing locally;
  // never fails because of a single file.
  Task<void> _downloadMissingLocalAssets(ResolvedOperation operations);
  // Deletions, inserts and updates to the target (and the merges of the
  // apply stage): files first, then the record, then the files the record no
  // longer references. Then the snapshots: on the target the target's
  // snapshot with what this run wrote there, locally the base with what this
  // run brought in line.
  Task<void> applyLocalOperationToServer(ResolvedOperation operations);

  // Page id -> the sorted ids of the page's assets, pages without assets left out.
  static PageAssetSnapshot _buildPageAssetSnapshot(const std::vector<PageModel>& pages);
  // Whether `ids`, in any order, are `sortedIds`.
  static bool _sameAssetIds(const std::vector<std::string>& ids, const std::vector<std::string>& sortedIds);

 private:
  Task<PageModel> readServerPage(const std::string& id);
  Task<void> takeServerPage(std::string id);
  Task<void> applyDeletions(std::vector<std::string> ids);
  // Pushes the pages (id, whether it is new to the target), a few at a time,
  // and records the pushed ones in both snapshots in the order given. The
  // contents that reached the target are recorded as the pages'
  // content_snapshot together, in one transaction per
  // kContentSnapshotsPerCommit pages, also when a push fails.
  Task<void> pushPages(std::vector<std::pair<std::string, bool>> pushes);
  // Records the contents of the pushes that reached the target so far.
  Task<void> recordPushedContents();
  // Files first, then the record, then the files it no longer references;
  // gives the update time now on the target, nothing when the page was left
  // as it is there.
  Task<std::optional<std::string>> pushPage(std::string id, bool insert);
  // A file the target lacks is reported (leaveUnsynced) and the others still
  // come.
  Task<void> _downloadRemoteAssets(const PageModel& page, const std::vector<PageAssetModel>& assets);
  // Logs and reports the page as not in line (code, cause) and leaves it out
  // of the page-asset snapshot, so that the next run takes up its files
  // again.
  void leaveUnsynced(const std::string& pageId, const char* code, const std::string& cause);
  // Uploads the files; false when the target kept one of them other than it
  // was sent (the page's record must then wait for the next run).
  Task<bool> _saveRemoteAssets(const PageModel& page, const std::vector<PageAssetModel>& assets);
  // `current`: _buildPageAssetSnapshot of `pages`.
  Task<void> _reconcileUnchangedLocalAssets(const ResolvedOperation& operations,
                                            const std::vector<PageModel>& pages,
                                            const PageAssetSnapshot& current);
  bool changedHere(const PageModel& page) const;

  EntitySyncContext context_;
  PreparedSnapshots snapshots_;
  std::map<std::string, std::string> baseTimes_;
  // What this run brought in line (the next base) and wrote to the target.
  SnapshotEdits baseEdits_;
  SnapshotEdits targetEdits_;
  // Ids left as they are on both sides this run.
  std::set<std::string> skipped_;
  // Pages with a file the target did not keep as sent, or lacked: left out
  // of the page-asset snapshot, so that the next run takes their files up
  // again.
  std::set<std::string> unconfirmedFiles_;
  // Pages the push stage writes beyond its operation: merges, and pages
  // moved to the top level because their parent was deleted on the target.
  OrderedIds extraPushes_;
  // Pages the apply stage deleted below a deleted page although the target
  // still holds them.
  std::vector<std::string> extraDeletes_;
  // Pages merged by the apply stage: the target holds their files as of its
  // own copy, which the push compares with the merged content.
  std::set<std::string> merged_;
  // The contents that reached the target and are not recorded yet.
  std::vector<PageContentSnapshot> pushedContents_;
};

}  // namespace vellari
