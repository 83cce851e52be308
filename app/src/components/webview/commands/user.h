// The accounts command group: the account records and the current account.
#pragma once

#include "runtime/app_loop.h"

#include <nlohmann/json.hpp>

namespace vellari {

using Json = nlohmann::ordered_json;

// Answers one call of the handler execUserActions.
Task<Json> execUserActions(Json args);

}  // namespace vellari
