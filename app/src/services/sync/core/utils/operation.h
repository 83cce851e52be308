// How a collection's changes on the two sides of a sync become what the
// target and the local database must receive.
#pragma once

#include "models/page_asset_model.h"
#include "models/snapshot_model.h"
#include "models/sync_operation_model.h"
#include "runtime/task.h"

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vellari {

// [push, apply]: element 0 is what the target must receive, element 1 what
// the local database must receive.
using ResolvedOperation = std::array<SyncOperationModel, 2>;
// [added, removed].
using AssetsOperation = std::array<std::vector<PageAssetModel>, 2>;

// The operation that turns `base` into `target`: target items whose id the
// base lacks are inserts, those whose update time differs (older or newer) are
// updates, both in target order; base items whose id the target lacks are
// deletes, in base order. Items are matched by id in linear time.
SyncOperationModel getOperationFromSnapshots(const SnapshotStateModel& base,
                                             const SnapshotStateModel& target);

// Resolves the local change set (base to local database) and the server's
// (base to target) into [push, apply]. An edit wins over a deletion on the
// other side (the edited item is inserted back there); when both sides
// created or edited an id, both entries stay and the entity sync merges.
ResolvedOperation getResolvedOperation(SyncOperationModel localOperation,
                                       SyncOperationModel serverOperation);

// [added, removed]: the new assets whose id no old asset has, in new order,
// and the old assets whose id no new asset has, in old order.
AssetsOperation getAssetsOperation(const std::vector<PageAssetModel>& oldAssets,
                                   const std::vector<PageAssetModel>& newAssets);

// The three snapshots of one collection that a sync compares.
struct CollectionSnapshotReads {
  // For messages and error data ("folder", "page", "widget").
  std::string collection;
  // The local snapshot of the last successful sync with this target.
  std::function<Task<SnapshotStateModel>()> readPrev;
  // The local database now.
  std::function<Task<SnapshotStateModel>()> readCurrent;
  // The target's snapshot: nullopt when the file is absent, an empty
  // snapshot when it exists with no items.
  std::function<Task<std::optional<SnapshotStateModel>>()> readServer;
  // Whether the target holds a manifest. When it does, every snapshot file
  // must be there too.
  bool targetHasManifest = false;
};

// [push, apply] for one collection. When the target has no snapshot file at
// all and the local collection has items, the target is refilled from them
// (everything current is pushed as an insert, nothing applied); a snapshot
// file that exists with no items is an ordinary state, so deleting the last
// item still reaches the other devices. A snapshot file missing beside an
// existing manifest raises AppException "sync_remote_file_corrupted" rather
// than being taken for an empty collection. A failure of a read propagates.
Task<ResolvedOperation> prepareSyncOperation(CollectionSnapshotReads reads);
// The same from snapshots read already (`collection` and
// `targetHasManifest` as in CollectionSnapshotReads); nothing is copied.
ResolvedOperation resolveSnapshots(const std::string& collection, bool targetHasManifest,
                                   const SnapshotStateModel& prev, const SnapshotStateModel& current,
                                   const std::optional<SnapshotStateModel>& server);

}  // namespace vellari
