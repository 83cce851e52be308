// The command groups of one web view, bound to what they need of the root
// view, and the hook through which other modules add their groups.
#pragma once

#include "components/webview/command_registry.h"
#include "runtime/sync_state_port.h"

#include <functional>
#include <memory>

namespace vellari {

// What the root view hands to the command groups of its web view.
struct CommandContext {
  // The root view's sync state holder; null while the sync engine is absent.
  std::shared_ptr<SyncStatePort> syncState;
  // The storage-target operations of the sync commands; null while absent.
  std::shared_ptr<SyncRemotePort> syncRemote;
};

// Adds handler groups built elsewhere (sign-in)
// to every registry that registerCommand builds from now on.
using CommandGroupProvider = std::function<void(CommandRegistry&, const CommandContext&)>;
void addCommandGroupProvider(CommandGroupProvider provider);

// Builds the registry of a new web view: the storage, users, sync, pages,
// folders, search, widgets, app-services, native-dialogs and sign-in groups bound to `context`, then the groups of
// every provider, and makes it the current registry (dispatchCommand). The
// old web view's registry stops being current.
std::shared_ptr<CommandRegistry> registerCommand(CommandContext context);

}  // namespace vellari
