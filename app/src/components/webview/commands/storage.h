// The web application's own key-value storage, kept as text settings.
#pragma once

#include "runtime/task.h"
#include "utils/json_types.h"

#include <string>

namespace vellari {

// The settings key of the web application's item `id`: per account
// ("<uid>_webview__<id>") or, with `ignoreUid`, shared ("webview__<id>").
std::string webviewStorageKey(const std::string& uid, const std::string& id, bool ignoreUid);

// Answers one call of the handler execStorageActions.
Task<Json> execStorageActions(Json args);

}  // namespace vellari
