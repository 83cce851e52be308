// The named script handlers through which the web application reaches the
// app. A registry belongs to one web view; the view hands every call of the
// page to `dispatch` with the handler's name and the call's argument list.
#pragma once

#include "runtime/task.h"
#include "utils/json_types.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vellari {

// One handler group: given the call's argument list, returns the reply map
// ({"error", "data"}). A handler never raises.
using CommandHandler = std::function<Task<Json>(Json args)>;

// The ten handler names, in the order in which they are registered on a web
// view: execStorageActions, execUserActions, execSyncActions, execAuthActions,
// execPageActions, execFolderActions, execSearchActions, execNativeActions,
// execAppActions, execWidgetActions.
const std::vector<std::string>& commandHandlerNames();

class CommandRegistry {
 public:
  CommandRegistry() = default;
  CommandRegistry(const CommandRegistry&) = delete;
  CommandRegistry& operator=(const CommandRegistry&) = delete;

  // Installs (or replaces) the handler of `name`. Throws std::invalid_argument
  // for a name that is not one of commandHandlerNames().
  void setHandler(const std::string& name, CommandHandler handler);
  bool hasHandler(const std::string& name) const;

  // Runs the handler of `name` on `args` and returns its reply. A known name
  // whose group is not installed replies the error "<name> is not available";
  // an unknown name replies "no command handler named <name>". Never raises.
  Task<Json> dispatch(std::string name, Json args) const;

 private:
  std::map<std::string, CommandHandler> handlers_;
};

// The registry of the web view currently shown. Replacing it (a rebuilt root
// view creates a new web view) drops the old view's handlers; calls already
// running finish on the registry they started on.
void setCurrentCommandRegistry(std::shared_ptr<CommandRegistry> registry);
std::shared_ptr<CommandRegistry> currentCommandRegistry();

// The entry point for the web view: dispatches to the current registry; with
// none installed the reply is an error saying so.
Task<Json> dispatchCommand(std::string handler, Json args);

}  // namespace vellari
