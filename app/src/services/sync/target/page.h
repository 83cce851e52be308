// The page sync: brings the account's pages and their attached files in line
// between the local database and the storage target. Pages travel one by one;
// a page that both sides changed is merged three-way with the content as last
// synchronised as the base.
#pragma once

#include "models/page_model.h"
#include "services/sync/core/local/local.h"
#include "services/sync/core/utils/operation.h"
#include "services/sync/target/entity_sync.h"

#include <optional>
#include <string>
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
  Task<void> applyServerOperationToLocal(ResolvedOperation operations);
  // Fetches the files of pages pushed as inserts that are missing locally;
  // never fails because of a single file.
  Task<void> _downloadMissingLocalAssets(ResolvedOperation operations);
  Task<void> applyLocalOperationToServer(ResolvedOperation operations);

  // Page id -> the sorted ids of the page's assets, pages without assets left out.
  static PageAssetSnapshot _buildPageAssetSnapshot(const std::vector<PageModel>& pages);

 private:
  EntitySyncContext context_;
  SnapshotStateModel prev_;
  SnapshotStateModel current_;
};

}  // namespace vellari
