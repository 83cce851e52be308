// The web application's command group for app services (execAppActions):
// configuration and version, releases and update checks, the interface
// language and reloads, the window buttons, toasts and the action sheet,
// opening addresses, the clipboard (texts and images), the file, image and
// camera pickers that attach files to a page, saving files to disk,
// device-owner authentication and the text cipher with the account's secret.
#pragma once

#include "runtime/app_loop.h"
#include "runtime/sync_state_port.h"

#include <nlohmann/json.hpp>

#include <memory>

namespace vellari {

using Json = nlohmann::ordered_json;

// Answers one call of the handler execAppActions. `syncState` is the root
// view's sync state holder (querySyncState fails while it is null).
Task<Json> execAppActions(Json args, std::shared_ptr<SyncStatePort> syncState);
// The same without a sync state.
Task<Json> execAppActions(Json args);

}  // namespace vellari
