// The widget sync: brings the account's dashboard widgets (free-form JSON
// objects with a text "id") in line between the local database and the
// storage target. A widget changed on both sides is merged key by key with
// the target's values winning. The last entity sync of a run.
#pragma once

#include "services/sync/core/utils/operation.h"
#include "services/sync/target/entity_sync.h"

#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <vector>

namespace vellari {

using Json = nlohmann::ordered_json;

class WidgetSync {
 public:
  // `remoteManifestNewer`: the target's manifest is later than the one this
  // device cached after its last run. It does not decide which widgets
  // exist: a widget the target deleted arrives as a deletion, and one that
  // exists only here is new here.
  WidgetSync(EntitySyncContext context, bool remoteManifestNewer);
  WidgetSync(const WidgetSync&) = delete;
  WidgetSync& operator=(const WidgetSync&) = delete;

  // "prepare", "applyServerOperationToLocal", "applyLocalOperationToServer";
  // a failure is logged with the stage ("widget sync failed stage=...") and
  // raised unchanged. The local snapshot is written last.
  Task<void> sync();

  Task<ResolvedOperation> prepareSyncOperation();
  // A widget changed only on the target is taken as it is; one changed on
  // both sides is deep-merged (the target's values winning) and, when the
  // merge differs from the target's object, gets a new update time so that
  // it reaches the target and the other devices. A widget the target deleted
  // goes unless it changed here. The widgets are written only while the
  // local rows are as they were read. Fails with "sync_remote_payload_err"
  // when the target's list lacks a widget its snapshot names.
  Task<void> applyServerOperationToLocal(ResolvedOperation operations);
  // Writes the whole local widget list and the snapshot of exactly that list
  // to the target, then keeps the snapshot locally as the next base.
  Task<void> applyLocalOperationToServer();

  // A copy of `local` with every member of `server` laid over it, objects
  // under the same name merged recursively; lists and plain values are
  // replaced whole.
  static Json _mergeMapFromServer(const Json& local, const Json& server);
  // The server objects with a non-empty text "id", one per id in order of
  // first appearance; a later duplicate is deep-merged over the earlier one.
  static std::vector<Json> _mergeWidgetsById(const std::vector<Json>& serverList);

 private:
  bool changedHere(const Json& widget) const;

  EntitySyncContext context_;
  bool remoteManifestNewer_;
  PreparedSnapshots snapshots_;
  std::map<std::string, std::string> baseTimes_;
  // False when the local widgets kept changing under the apply stage: then
  // nothing is pushed and the base stays for the next run.
  bool applied_ = true;
};

}  // namespace vellari
