// The folder sync: brings the account's folders in line between the local
// database and the storage target. The first entity sync of a run.
#pragma once

#include "models/folder_model.h"
#include "services/sync/core/utils/operation.h"
#include "services/sync/target/entity_sync.h"

#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace vellari {

class FolderSync {
 public:
  explicit FolderSync(EntitySyncContext context);
  FolderSync(const FolderSync&) = delete;
  FolderSync& operator=(const FolderSync&) = delete;

  // "prepare", "applyServerOperationToLocal", "applyLocalOperationToServer";
  // a failure is logged with the stage ("folder sync failed stage=...") and
  // raised unchanged. The local snapshot (the next run's base) is written
  // last, so a failed run leaves the previous base in place.
  Task<void> sync();

  // [push, apply] from the base, the local folders now and the target's
  // snapshot. Remembers the snapshots it read for the later stages.
  Task<ResolvedOperation> prepareSyncOperation();
  // Applies the apply operation to the local folders: inserts and updates
  // (a folder changed only on the target is taken as it is, one changed on
  // both sides is merged), then deletions. Every write checks that the local
  // row is still as it was read; a folder changed in the meantime counts as
  // changed on both sides. A deleted folder whose local row changed since
  // the last sync stays. Fails with "sync_remote_payload_err" when the
  // target's list lacks a folder its snapshot names.
  Task<void> applyServerOperationToLocal(ResolvedOperation operations);
  // Writes the whole local folder list and the snapshot of exactly that list
  // to the target, then keeps the snapshot locally as the next base.
  Task<void> applyLocalOperationToServer();

 private:
  // `serverFolders`: the target's folders by id (the first of a repeated id).
  Task<void> takeServerFolder(std::string id, const std::unordered_map<std::string, const FolderModel*>& serverFolders);
  Task<void> applyDeletions(std::vector<std::string> ids);

  EntitySyncContext context_;
  PreparedSnapshots snapshots_;
  std::map<std::string, std::string> baseTimes_;
};

}  // namespace vellari
