/*
 * Routes a named command to its installed handler and turns a handler's failure into an error
 * reply instead of an exception. dispatchCommand takes the current registry from a process-wide
 * slot and awaits its dispatch. The mutex covers that slot, not the handler map inside a registry.
 */
#include "components/webview/command_registry.h"

#include "components/webview/commands/command_frame.h"
#include "runtime/attempt.h"

#include <algorithm>
#include <mutex>
#include <stdexcept>

namespace vellari {

namespace {

std::mutex& currentMutex() {
  static std::mutex m;
  return m;
}

std::shared_ptr<CommandRegistry>& currentSlot() {
  static std::shared_ptr<CommandRegistry> r;
  return r;
}

bool isKnownName(const std::string& name) {
  const auto& names = commandHandlerNames();
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

const std::vector<std::string>& commandHandlerNames() {
  static const std::vector<std::string> names = {
      "execStorageActions", "execUserActions",   "execSyncActions",   "execAuthActions",
      "execPageActions",    "execFolderActions", "execSearchActions", "execNativeActions",
      "execAppActions",     "execWidgetActions"};
  return names;
}

void CommandRegistry::setHandler(const std::string& name, CommandHandler handler) {
  // Refusing unknown names and empty handlers here means dispatch can call whatever it finds.
  // Setting a name again replaces its handler.
  if (!isKnownName(name)) throw std::invalid_argument("unknown command handler name: " + name);
  if (!handler) throw std::invalid_argument("empty command handler for " + name);
  handlers_[name] = std::move(handler);
}

bool CommandRegistry::hasHandler(const std::string& name) const {
  return handlers_.count(name) != 0;
}

Task<Json> CommandRegistry::dispatch(std::string name, Json args) const {
  auto it = handlers_.find(name);
  if (it == handlers_.end()) {
    // The two texts tell a listed name with no handler installed from a name that is not in the
    // list at all.
    co_return webviewError(isKnownName(name) ? name + " is not available"
                                             : "no command handler named " + name);
  }
  // The handler is copied so that replacing it while this call waits cannot
  // pull it from under the running call.
  CommandHandler handler = it->second;
  // The arguments are moved into the handler, so this closure can be run only once.
  auto call = [&] { return handler(std::move(args)); };
  Attempt<Json> reply = co_await attempt(call);
  if (reply.ok()) co_return std::move(reply).value();
  // Groups catch their own failures; this guards the contract for any
  // handler installed from elsewhere.
  co_return webviewError(failureText(reply.error()));
}

void setCurrentCommandRegistry(std::shared_ptr<CommandRegistry> registry) {
  std::lock_guard lock(currentMutex());
  currentSlot() = std::move(registry);
}

std::shared_ptr<CommandRegistry> currentCommandRegistry() {
  std::lock_guard lock(currentMutex());
  return currentSlot();
}

Task<Json> dispatchCommand(std::string handler, Json args) {
  // This copy shares ownership, so the registry outlives the awaited command even if another is
  // installed meanwhile. The lock is released before the wait.
  auto registry = currentCommandRegistry();
  if (!registry) co_return webviewError("no web view commands are registered");
  Json reply = co_await registry->dispatch(std::move(handler), std::move(args));
  co_return reply;
}

}  // namespace vellari
