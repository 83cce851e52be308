// The sync engine behind the root view: the process's sync state holder and
// storage-target operations answer the web application's sync commands, and
// a return to the foreground checks the target for newer data.
#pragma once

#include "app/main_app.h"

namespace vellari {

void attachSyncEngine(MainAppOptions& options);

}  // namespace vellari
