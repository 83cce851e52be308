// The folders command group: creating, changing and deleting folders.
#pragma once

#include "runtime/task.h"
#include "utils/json_types.h"

#include <optional>
#include <string>

namespace vellari {

// Answers one call of the handler execFolderActions.
Task<Json> execFolderActions(Json args);

// The stored form of a parent from the web application: absent, null, blank
// and "root" mean the top level (nullopt); anything else its trimmed text.
std::optional<std::string> normalizeFolderPid(const Json* value);

}  // namespace vellari
