/*
 * Builds the handler registry of a web view. registerCommand binds the built-in groups first, then
 * lets the added providers extend the same registry, and finally makes it current. The provider
 * list is shared by the whole process and is read and changed under one mutex.
 */
#include "components/webview/commands/commands.h"

#include "components/webview/commands/app.h"
#include "components/webview/commands/auth.h"
#include "components/webview/commands/folder.h"
#include "components/webview/commands/native.h"
#include "components/webview/commands/page.h"
#include "components/webview/commands/search.h"
#include "components/webview/commands/storage.h"
#include "components/webview/commands/sync.h"
#include "components/webview/commands/user.h"
#include "components/webview/commands/widget.h"

#include <mutex>
#include <vector>

namespace vellari {

namespace {

// Function-local statics are created on first use, so a provider can be added even while other
// files' globals are still being initialised.
std::mutex& providersMutex() {
  static std::mutex m;
  return m;
}

std::vector<CommandGroupProvider>& providers() {
  static std::vector<CommandGroupProvider> p;
  return p;
}

}  // namespace

void addCommandGroupProvider(CommandGroupProvider provider) {
  std::lock_guard lock(providersMutex());
  providers().push_back(std::move(provider));
}

std::shared_ptr<CommandRegistry> registerCommand(CommandContext context) {
  auto registry = std::make_shared<CommandRegistry>();
  registry->setHandler("execStorageActions", [](Json args) { return execStorageActions(std::move(args)); });
  registry->setHandler("execUserActions", [](Json args) { return execUserActions(std::move(args)); });
  // The handler holds its own shared pointers, which keep the sync objects alive as long as it
  // exists; either may be null. They are copied, not moved, because the providers below still
  // receive the full context.
  registry->setHandler("execSyncActions", [state = context.syncState, remote = context.syncRemote](Json args) {
    return execSyncActions(std::move(args), state, remote);
  });
  registry->setHandler("execPageActions", [](Json args) { return execPageActions(std::move(args)); });
  registry->setHandler("execFolderActions", [](Json args) { return execFolderActions(std::move(args)); });
  registry->setHandler("execSearchActions", [](Json args) { return execSearchActions(std::move(args)); });
  registry->setHandler("execWidgetActions", [](Json args) { return execWidgetActions(std::move(args)); });
  registry->setHandler("execAppActions", [state = context.syncState](Json args) {
    return execAppActions(std::move(args), state);
  });
  registry->setHandler("execNativeActions", [](Json args) { return execNativeActions(std::move(args)); });
  registry->setHandler("execAuthActions", [](Json args) { return execAuthActions(std::move(args)); });
  // The list is copied under the lock and run after its release. The mutex is not recursive, so a
  // provider that adds another provider would otherwise block itself; one added that way is first
  // used by the next registry.
  std::vector<CommandGroupProvider> extra;
  {
    std::lock_guard lock(providersMutex());
    extra = providers();
  }
  for (auto& p : extra) p(*registry, context);
  // Comes last, so a registry becomes current only when complete; if a provider throws, this line
  // is not reached.
  setCurrentCommandRegistry(registry);
  return registry;
}

}  // namespace vellari
