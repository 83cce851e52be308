// The widget sync: brings the account's dashboard widgets (free-form JSON
// objects with a text "id") in line between the local database and the
// storage target, merging them key by key with the target's values winning.
// The last entity sync of a run.
#pragma once

#include "services/sync/core/utils/operation.h"
#include "services/sync/target/entity_sync.h"

#include <nlohmann/json.hpp>

#include <vector>

namespace vellari {

using Json = nlohmann::ordered_json;

class WidgetSync {
 public:
  // `remoteManifestNewer`: the target's manifest is later than the one this
  // device cached after its last run.
  WidgetSync(EntitySyncContext context, bool remoteManifestNewer);
  WidgetSync(const WidgetSync&) = delete;
  WidgetSync& operator=(const WidgetSync&) = delete;

  // "prepare", "applyServerOperationToLocal", "applyLocalOperationToServer";
  // a failure is logged with the stage ("widget sync failed stage=...") and
  // raised unchanged. The local snapshot is written last.
  Task<void> sync();

  Task<ResolvedOperation> prepareSyncOperation();
  Task<void> applyServerOperationToLocal(ResolvedOperation operations);
  // Writes the whole local widget list and its snapshot to the target, then
  // the new base locally.
  Task<void> applyLocalOperationToServer();

  // A copy of `local` with every member of `server` laid over it, objects
  // under the same name merged recursively; lists and plain values are
  // replaced whole.
  static Json _mergeMapFromServer(const Json& local, const Json& server);
  // The server objects with a non-empty text "id", one per id in order of
  // first appearance; a later duplicate is deep-merged over the earlier one.
  static std::vector<Json> _mergeWidgetsById(const std::vector<Json>& serverList);

 private:
  EntitySyncContext context_;
  bool remoteManifestNewer_;
  SnapshotStateModel prev_;
  SnapshotStateModel current_;
};

}  // namespace vellari
