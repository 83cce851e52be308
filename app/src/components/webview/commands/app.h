// The web application's command group for app services (execAppActions).
// Of its actions, the text cipher with the account's secret is answered
// here; every other action answers "action: <action>, not found".
#pragma once

#include "runtime/app_loop.h"

#include <nlohmann/json.hpp>

namespace vellari {

using Json = nlohmann::ordered_json;

// Answers one call of the handler execAppActions.
Task<Json> execAppActions(Json args);

}  // namespace vellari
