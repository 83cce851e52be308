/*
 * Connects the process-wide sync providers to the root view's options, which must happen before
 * MainApp takes its copy of them.
 */
#include "app/sync_engine.h"

#include "providers/sync_provider/sync_provider.h"
#include "runtime/app_loop.h"

namespace vellari {

namespace {

// Owns the reason by value, because the spawned work can outlive the calling lambda.
Task<void> checkRemoteUpdateFor(std::string reason) { co_await syncProvider()->checkRemoteUpdate(reason); }

}  // namespace

void attachSyncEngine(MainAppOptions& options) {
  options.syncState = syncProvider();
  options.syncRemote = syncRemoteProvider();
  options.checkRemoteUpdate = [](std::string reason) { spawn(checkRemoteUpdateFor(std::move(reason))); };
}

}  // namespace vellari
