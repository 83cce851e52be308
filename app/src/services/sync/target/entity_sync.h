// What the three entity syncs of one run (folders, pages, widgets) share:
// the run's two sides, what the run knows of the target before they start,
// and the bookkeeping of the base that a run leaves for the next one.
#pragma once

#include "models/snapshot_model.h"
#include "runtime/app_loop.h"
#include "services/sync/core/local/local.h"
#include "services/sync/core/utils/operation.h"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace vellari {

class SyncServerService;

// A row that keeps changing under the sync is left to the next run after
// this many tries to write it.
constexpr int kWriteAttempts = 5;

// A page that a run could not bring fully in line, and why: its code
// (an error code with a translation) and a cause naming the page and file.
struct UnsyncedPage {
  std::string pageId;
  std::string code;
  std::string cause;
};

struct EntitySyncContext {
  SyncLocalService& local;
  SyncServerService& server;
  // Whether the target held a manifest when the run started. When it did,
  // every snapshot file must be there too: one that reads as missing is an
  // error, not an empty collection.
  bool targetHasManifest = false;
  // Where the page sync reports the pages it left out of line (none: it
  // only logs them).
  std::vector<UnsyncedPage>* unsynced = nullptr;
};

// id -> update time of a snapshot's items (the first of a repeated id).
std::map<std::string, std::string> snapshotTimes(const SnapshotStateModel& snapshot);

// A snapshot edited item by item: the items of `start` in their order, each
// replaced or removed as set, new ids appended in the order they were set.
class SnapshotEdits {
 public:
  explicit SnapshotEdits(SnapshotStateModel start = {});
  void set(const std::string& id, const std::string& utime);
  void remove(const std::string& id);
  SnapshotStateModel result() const;

 private:
  SnapshotStateModel start_;
  // The ids of start_'s items.
  std::unordered_set<std::string> startIds_;
  std::map<std::string, std::optional<std::string>> edits_;
  std::vector<std::string> added_;
};

// Ids in the order they were first added, each once, with a lookup that
// does not walk the list.
class OrderedIds {
 public:
  // False, changing nothing, when the id is there already.
  bool add(const std::string& id);
  bool contains(const std::string& id) const { return known_.count(id) > 0; }
  const std::vector<std::string>& list() const { return order_; }
  void clear();

 private:
  std::vector<std::string> order_;
  std::unordered_set<std::string> known_;
};

// The snapshot of exactly these rows, version "1".
template <class Row>
SnapshotStateModel snapshotOfRows(const std::vector<Row>& rows) {
  SnapshotStateModel snapshot;
  snapshot.version = "1";
  for (const Row& row : rows) snapshot.snapshots.push_back(SnapshotModel{row.id, row.utime});
  return snapshot;
}

using SyncStage = std::pair<const char*, std::function<Task<void>()>>;
// Runs the stages in order. A failure is logged as "<entity> sync failed
// stage=<stage>" with the error and its stack and raised unchanged.
Task<void> runSyncStages(std::string entity, std::vector<SyncStage> stages);

// The three snapshots a preparation compares, as read once at its start.
struct PreparedSnapshots {
  SnapshotStateModel prev;
  SnapshotStateModel current;
  // Nothing when the target has no snapshot file.
  std::optional<SnapshotStateModel> server;
  // The base the operations were computed from: the target's (empty)
  // snapshot when the target is refilled from the local data, else prev.
  SnapshotStateModel base;
  // What earlier runs began and did not close, with what this run adds.
  SyncJournal journal;
};

enum class SyncCollection { folder, page, widget };
// The collection's name in the local base's files: "folder", "pages", "widget".
const char* collectionName(SyncCollection collection);

// Reads the collection's snapshots (the local base, the local database now,
// the target's, in this order) and gives [push, apply] for them; `out`
// receives what was read. A row that an unfinished earlier run took from the
// target, and that still holds the target's update time of then, counts as
// in the base at that time: a pull cut short is no local edit.
Task<ResolvedOperation> prepareCollection(EntitySyncContext context, SyncCollection collection,
                                          PreparedSnapshots& out);

// Records in the collection's journal, before the apply stage writes a row,
// the target's update times of the rows it may take as they are.
Task<void> journalPulls(EntitySyncContext context, SyncCollection collection, PreparedSnapshots& snapshots,
                        const SyncOperationModel& apply);

// The stages of a sync that pushes its whole list: "prepare",
// "applyServerOperationToLocal", "applyLocalOperationToServer".
template <class Sync>
Task<void> runListSync(Sync& sync, std::string entity) {
  std::optional<ResolvedOperation> operations;
  std::vector<SyncStage> stages;
  stages.emplace_back("prepare", [&sync, &operations]() -> Task<void> {
    ResolvedOperation prepared = co_await sync.prepareSyncOperation();
    operations = std::move(prepared);
  });
  stages.emplace_back("applyServerOperationToLocal",
                      [&sync, &operations]() { return sync.applyServerOperationToLocal(*operations); });
  stages.emplace_back("applyLocalOperationToServer", [&sync]() { return sync.applyLocalOperationToServer(); });
  co_await runSyncStages(std::move(entity), std::move(stages));
}

}  // namespace vellari
