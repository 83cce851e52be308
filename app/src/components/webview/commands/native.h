// The web application's command group for native dialogs and the web view's
// back/forward swipe gesture (execNativeActions).
#pragma once

#include "runtime/app_loop.h"

#include <nlohmann/json.hpp>

namespace vellari {

using Json = nlohmann::ordered_json;

// Answers one call of the handler execNativeActions. The dialogs are modal
// over the main window while the call waits for them.
Task<Json> execNativeActions(Json args);

}  // namespace vellari
