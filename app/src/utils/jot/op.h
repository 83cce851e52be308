// Three-way merge of two versions of a JSON document against their common base.
#pragma once

#include "utils/jot/jsondiff.h"

namespace vellari {

// Merges `local` and `server`, both derived from `base`, key by key: a key
// changed on one side takes that side's change; a key changed on both takes
// the server's change when `serverNewer`, else the local one. An array that
// both sides changed, where either side added or removed elements, is taken
// whole from the winning side. `base` is consumed (pass it by move when the
// caller does not keep it) and the merged document is returned. Any of the
// three nested deeper than the JSON nesting limit raises AppException
// kContentTooDeepCode before anything is merged.
Json composeJsonOperations(Json base, const Json& local, const Json& server, bool serverNewer);

}  // namespace vellari
