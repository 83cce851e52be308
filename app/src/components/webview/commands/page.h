// The pages command group: a page's record, the page and folder lists, page
// information for an address, and the search of the page list.
#pragma once

#include "runtime/task.h"
#include "utils/json_types.h"

#include <optional>
#include <string>

namespace vellari {

// Answers one call of the handler execPageActions.
Task<Json> execPageActions(Json args);

// The id of the collection page that a non-web address links to: its last
// path segment; nullopt when it has none. Throws std::invalid_argument when
// the address does not parse.
std::optional<std::string> linkedPageId(const std::string& url);

}  // namespace vellari
