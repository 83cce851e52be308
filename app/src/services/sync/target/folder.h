// The folder sync: brings the account's folders in line between the local
// database and the storage target. The first entity sync of a run.
#pragma once

#include "models/folder_model.h"
#include "services/sync/core/utils/operation.h"
#include "services/sync/target/entity_sync.h"

#include <optional>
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
  // Applies the apply operation to the local folders.
  Task<void> applyServerOperationToLocal(ResolvedOperation operations);
  // Writes the whole local folder list and its snapshot to the target, then
  // the new base locally.
  Task<void> applyLocalOperationToServer();

 private:
  EntitySyncContext context_;
  SnapshotStateModel prev_;
  SnapshotStateModel current_;
};

}  // namespace vellari
