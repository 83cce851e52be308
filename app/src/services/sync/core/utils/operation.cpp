#include "services/sync/core/utils/operation.h"

#include "utils/exception.h"

#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace vellari {

namespace {

// Ids of a list to the positions that still hold them, earliest last, so
// that taking an item out is a pop.
class PendingById {
 public:
  explicit PendingById(const std::vector<SnapshotModel>& items) : taken_(items.size(), false) {
    index_.reserve(items.size());
    for (std::size_t i = items.size(); i-- > 0;) index_[items[i].id].push_back(i);
  }

  // The position of the first remaining item with `id`, now marked taken.
  std::optional<std::size_t> take(const std::string& id) {
    auto it = index_.find(id);
    if (it == index_.end() || it->second.empty()) return std::nullopt;
    std::size_t i = it->second.back();
    it->second.pop_back();
    taken_[i] = true;
    return i;
  }

  bool taken(std::size_t i) const { return taken_[i]; }

 private:
  std::unordered_map<std::string_view, std::vector<std::size_t>> index_;
  std::vector<bool> taken_;
};

}  // namespace

SyncOperationModel getOperationFromSnapshots(const SnapshotStateModel& base,
                                             const SnapshotStateModel& target) {
  SyncOperationModel op;
  // The first base item of an id is the one that counts.
  std::unordered_map<std::string_view, const SnapshotModel*> baseById;
  baseById.reserve(base.snapshots.size());
  for (const SnapshotModel& b : base.snapshots) baseById.emplace(b.id, &b);
  std::unordered_set<std::string_view> targetIds;
  targetIds.reserve(target.snapshots.size());
  for (const SnapshotModel& t : target.snapshots) {
    targetIds.insert(t.id);
    auto it = baseById.find(t.id);
    if (it == baseById.end()) {
      op.insert.push_back(t);
    } else if (it->second->utime != t.utime) {
      op.update.push_back(t);
    }
  }
  for (const SnapshotModel& b : base.snapshots) {
    if (!targetIds.contains(b.id)) op.delete_.push_back(b);
  }
  return op;
}

ResolvedOperation getResolvedOperation(SyncOperationModel localOperation,
                                       SyncOperationModel serverOperation) {
  SyncOperationModel push;
  SyncOperationModel apply;
  push.insert = std::move(localOperation.insert);
  apply.insert = std::move(serverOperation.insert);

  PendingById serverUpdates(serverOperation.update);
  PendingById localUpdates(localOperation.update);

  for (SnapshotModel& d : localOperation.delete_) {
    if (auto i = serverUpdates.take(d.id)) {
      apply.insert.push_back(serverOperation.update[*i]);
    } else {
      push.delete_.push_back(std::move(d));
    }
  }
  for (SnapshotModel& d : serverOperation.delete_) {
    if (auto i = localUpdates.take(d.id)) {
      push.insert.push_back(localOperation.update[*i]);
    } else {
      apply.delete_.push_back(std::move(d));
    }
  }
  for (std::size_t i = 0; i < localOperation.update.size(); ++i) {
    if (!localUpdates.taken(i)) push.update.push_back(std::move(localOperation.update[i]));
  }
  for (std::size_t i = 0; i < serverOperation.update.size(); ++i) {
    if (!serverUpdates.taken(i)) apply.update.push_back(std::move(serverOperation.update[i]));
  }
  return {std::move(push), std::move(apply)};
}

AssetsOperation getAssetsOperation(const std::vector<PageAssetModel>& oldAssets,
                                   const std::vector<PageAssetModel>& newAssets) {
  std::unordered_set<std::string_view> oldIds;
  std::unordered_set<std::string_view> newIds;
  oldIds.reserve(oldAssets.size());
  newIds.reserve(newAssets.size());
  for (const PageAssetModel& a : oldAssets) oldIds.insert(a.id);
  for (const PageAssetModel& a : newAssets) newIds.insert(a.id);
  AssetsOperation result;
  for (const PageAssetModel& a : newAssets) {
    if (!oldIds.contains(a.id)) result[0].push_back(a);
  }
  for (const PageAssetModel& a : oldAssets) {
    if (!newIds.contains(a.id)) result[1].push_back(a);
  }
  return result;
}

Task<ResolvedOperation> prepareSyncOperation(CollectionSnapshotReads reads) {
  SnapshotStateModel prev = co_await reads.readPrev();
  SnapshotStateModel current = co_await reads.readCurrent();
  std::optional<SnapshotStateModel> server = co_await reads.readServer();
  co_return resolveSnapshots(reads.collection, reads.targetHasManifest, prev, current, server);
}

ResolvedOperation resolveSnapshots(const std::string& collection, bool targetHasManifest,
                                   const SnapshotStateModel& prev, const SnapshotStateModel& current,
                                   const std::optional<SnapshotStateModel>& server) {
  if (!server && targetHasManifest) {
    // Other devices synced with this target: a snapshot that went missing
    // must not read as "everything was deleted" (nor trigger a refill that
    // would bring back what they deleted).
    throw AppException("sync_remote_file_corrupted", std::nullopt,
                       Json{{"operation", "prepareSyncOperation"},
                            {"cause", "missing remote " + collection + " snapshot"}});
  }
  // Only a target that never held this collection is refilled from the
  // local data; an existing empty snapshot is the result of deletions.
  bool recoverRemoteFromLocal = !server && !current.snapshots.empty();
  const SnapshotStateModel none;
  const SnapshotStateModel& serverSnapshot = server ? *server : none;
  const SnapshotStateModel& base = recoverRemoteFromLocal ? serverSnapshot : prev;
  SyncOperationModel localOperation = getOperationFromSnapshots(base, current);
  SyncOperationModel serverOperation = getOperationFromSnapshots(base, serverSnapshot);
  return getResolvedOperation(std::move(localOperation), std::move(serverOperation));
}

}  // namespace vellari
