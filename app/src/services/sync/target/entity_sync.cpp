/*
 * Works out what a run has to move for one collection and keeps the records that let a run pick up
 * after an interrupted one. Preparation reads the snapshots and the journal, corrects the base
 * with earlier pulls and passes the result to resolveSnapshots. What it read stays in the caller's
 * PreparedSnapshots, and journalPulls later extends the journal held there, so preparation has to
 * come first. Beside that path stand the helpers that edit a snapshot item by item and run named
 * stages in order.
 */
#include "services/sync/target/entity_sync.h"

#include "services/sync/core/local/local.h"
#include "services/sync/core/server/server.h"
#include "utils/log.h"

#include <exception>
#include <string_view>

namespace vellari {

const char* collectionName(SyncCollection collection) {
  switch (collection) {
    case SyncCollection::folder:
      return "folder";
    case SyncCollection::page:
      return "pages";
    case SyncCollection::widget:
      break;
  }
  return "widget";
}

namespace {

// The base with the rows an unfinished run took from the target and that
// are still as it took them.
SnapshotStateModel withPulledRows(SnapshotStateModel prev, const SnapshotStateModel& current,
                                  const SyncJournal& journal) {
  if (journal.pulled.empty()) return prev;
  // Example: the base has a row at time 5, and an unfinished run journalled it at 8 and wrote it.
  // If the row is still at 8 now, the base is raised to 8 and the row no longer looks like a local
  // edit.
  std::map<std::string, std::string> now = snapshotTimes(current);
  SnapshotEdits edits(prev);
  bool changed = false;
  for (const auto& [id, utime] : journal.pulled) {
    auto row = now.find(id);
    // A row edited or deleted since the pull keeps its old base time, so the local change still
    // shows. A journalled row that was never written fails this test too.
    if (row == now.end() || row->second != utime) continue;
    edits.set(id, utime);
    changed = true;
  }
  if (!changed) return prev;
  return edits.result();
}

}  // namespace

std::map<std::string, std::string> snapshotTimes(const SnapshotStateModel& snapshot) {
  std::map<std::string, std::string> times;
  for (const SnapshotModel& item : snapshot.snapshots) times.emplace(item.id, item.utime);
  return times;
}

bool OrderedIds::add(const std::string& id) {
  if (!known_.insert(id).second) return false;
  order_.push_back(id);
  return true;
}

void OrderedIds::clear() {
  order_.clear();
  known_.clear();
}

SnapshotEdits::SnapshotEdits(SnapshotStateModel start) : start_(std::move(start)) {
  startIds_.reserve(start_.snapshots.size());
  for (const SnapshotModel& item : start_.snapshots) startIds_.insert(item.id);
}

void SnapshotEdits::set(const std::string& id, const std::string& utime) {
  auto [it, inserted] = edits_.insert_or_assign(id, utime);
  (void)it;
  // Setting an id again only replaces its time, so it is not appended twice.
  if (!inserted) return;
  if (startIds_.count(id)) return;
  added_.push_back(id);
}

// The entry without a time has to stay in the map: with no entry, result() would emit the start's
// item unchanged.
void SnapshotEdits::remove(const std::string& id) { edits_.insert_or_assign(id, std::nullopt); }

SnapshotStateModel SnapshotEdits::result() const {
  SnapshotStateModel out;
  out.version = start_.version.empty() ? "1" : start_.version;
  // The views point into start_ and added_, which do not change while this method runs.
  std::unordered_set<std::string_view> seen;
  seen.reserve(start_.snapshots.size() + added_.size());
  auto emit = [&](const std::string& id, const std::string& utime) {
    if (!seen.insert(id).second) return;
    auto edit = edits_.find(id);
    // Example: start a at 1 and b at 2, then remove a, set b to 5 and set c to 7. The result is b
    // at 5, c at 7; a has an entry without a time and matches neither branch.
    if (edit == edits_.end()) {
      out.snapshots.push_back(SnapshotModel{id, utime});
    } else if (edit->second) {
      out.snapshots.push_back(SnapshotModel{id, *edit->second});
    }
  };
  for (const SnapshotModel& item : start_.snapshots) emit(item.id, item.utime);
  // The empty time is never emitted: set() stores an edit for an id before listing it in added_,
  // and that edit takes precedence.
  for (const std::string& id : added_) emit(id, std::string());
  return out;
}

Task<void> runSyncStages(std::string entity, std::vector<SyncStage> stages) {
  const char* stage = "";
  try {
    for (SyncStage& entry : stages) {
      stage = entry.first;
      // The callable stays in the vector while its task runs. A coroutine lambda reads its
      // captures from the closure, so a temporary copy would leave them dangling.
      std::function<Task<void>()>& run = entry.second;
      co_await run();
    }
    co_return;
  } catch (...) {
    loger().error(entity + " sync failed stage=" + stage, std::current_exception());
    // Rethrowing skips the remaining stages, so a failed pull is not followed by a push.
    throw;
  }
}

Task<ResolvedOperation> prepareCollection(EntitySyncContext context, SyncCollection collection,
                                          PreparedSnapshots& out) {
  SyncLocalService& local = context.local;
  SyncServerService& server = context.server;
  const char* name = "folder";
  switch (collection) {
    case SyncCollection::folder:
      out.prev = co_await local.getFolderPrevSnapshot();
      out.current = co_await local.getFolderCurrentSnapshot();
      out.server = co_await server.readFolderSnapshot();
      break;
    case SyncCollection::page:
      name = "page";
      out.prev = co_await local.getPagePrevSnapshot();
      out.current = co_await local.getPageCurrentSnapshot();
      out.server = co_await server.readPageSnapshot();
      break;
    case SyncCollection::widget:
      name = "widget";
      out.prev = co_await local.getWidgetPrevSnapshot();
      out.current = co_await local.getWidgetCurrentSnapshot();
      out.server = co_await server.readWidgetSnapshot();
      break;
  }
  const std::string journalName = collectionName(collection);
  out.journal = co_await local.getSyncJournal(journalName);
  out.prev = withPulledRows(std::move(out.prev), out.current, out.journal);
  ResolvedOperation operations =
      resolveSnapshots(name, context.targetHasManifest, out.prev, out.current, out.server);
  // The same choice of base as the preparation's.
  bool refill = !out.server && !out.current.snapshots.empty();
  // With no snapshot on the target but rows here, the base is emptied, so a base time lookup finds
  // nothing and no row passes for unchanged.
  if (refill) {
    out.base = SnapshotStateModel{};
    out.base.version = "1";
  } else {
    out.base = out.prev;
  }
  co_return operations;
}

Task<void> journalPulls(EntitySyncContext context, SyncCollection collection, PreparedSnapshots& snapshots,
                        const SyncOperationModel& apply) {
  if (apply.insert.empty() && apply.update.empty()) co_return;
  for (const auto* list : {&apply.insert, &apply.update}) {
    // Records of earlier runs stay, and a row taken again gets the newer time.
    for (const SnapshotModel& item : *list) snapshots.journal.pulled.insert_or_assign(item.id, item.utime);
  }
  const std::string journalName = collectionName(collection);
  co_await context.local.saveSyncJournal(journalName, snapshots.journal);
}


}  // namespace vellari
