// The dashboard widgets command group.
#pragma once

#include "runtime/task.h"
#include "utils/json_types.h"

namespace vellari {

// Answers one call of the handler execWidgetActions.
Task<Json> execWidgetActions(Json args);

}  // namespace vellari
