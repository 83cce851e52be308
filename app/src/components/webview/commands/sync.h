// The sync command group: the sync state shown to the web application and the
// sync runs it asks for.
#pragma once

#include "runtime/sync_state_port.h"

#include <memory>

namespace vellari {

// Answers one call of the handler execSyncActions. `state` and `remote` may be
// null while the sync engine is not available; the actions that need them then
// fail with a text that says so. An unrecognised action answers data true; a
// failure answers data false with the error text.
Task<Json> execSyncActions(Json args, std::shared_ptr<SyncStatePort> state,
                           std::shared_ptr<SyncRemotePort> remote);

}  // namespace vellari
