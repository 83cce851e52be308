// The accounts command group: the account records and the current account.
#pragma once

#include "runtime/task.h"
#include "utils/json_types.h"

namespace vellari {

// Answers one call of the handler execUserActions.
Task<Json> execUserActions(Json args);

}  // namespace vellari
