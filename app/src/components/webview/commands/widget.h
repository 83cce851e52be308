// The dashboard widgets command group.
#pragma once

#include "runtime/app_loop.h"

#include <nlohmann/json.hpp>

namespace vellari {

using Json = nlohmann::ordered_json;

// Answers one call of the handler execWidgetActions.
Task<Json> execWidgetActions(Json args);

}  // namespace vellari
