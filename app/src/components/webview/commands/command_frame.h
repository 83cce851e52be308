// The frame of every command group: a group is a table of action name ->
// handler, and the frame does the rest (reading the call, dispatching on
// "action", the reply to an unrecognised action, logging and answering a
// failure). Also the reply protocol shared by the groups.
#pragma once

#include "runtime/task.h"
#include "utils/json_types.h"

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vellari {

// {"error": error or null, "data": data}; both keys are always present.
Json webviewReply(std::optional<std::string> error, Json data);
inline Json webviewOk(Json data) { return webviewReply(std::nullopt, std::move(data)); }
inline Json webviewError(std::string error) { return webviewReply(std::move(error), nullptr); }

// The error "action: <text form of action>, not found" with data null.
Json actionNotFoundReply(const Json& action);

// The text that the page receives for a failure: an AppException's text form,
// "PlatformException(code, message)" for a platform error, the description of
// any other exception.
std::string failureText(std::exception_ptr error);

// Logs the failure with `logText` through the logger's error operation (when
// logText is given) and builds the failure reply with `data` (null for every
// group but the sync group, which answers false).
Json failureReply(std::exception_ptr error, const char* logText, Json data = nullptr);

// One action of a group. It receives the call's argument map (the first
// element of the call's list, "action" included) and gives the reply map; it
// may fail by throwing, and the frame answers the failure.
using CommandAction = std::function<Task<Json>(Json call)>;

// An action that needs more than its call (the sync state, a platform
// service): `fn(call, context)`, with `context` copied into the action.
template <class Context>
CommandAction bindAction(Task<Json> (*fn)(Json, Context), Context context) {
  return [fn, context = std::move(context)](Json call) { return fn(std::move(call), context); };
}

// A command group: its actions and how it answers what they do not.
struct CommandGroup {
  // The text a failure is logged with; null: failures are answered, not logged.
  const char* logText = nullptr;
  // The data of a failure reply.
  Json failureData = nullptr;
  // true: an unrecognised action answers data true instead of
  // "action: <action>, not found".
  bool unknownActionAnswersTrue = false;
  std::vector<std::pair<std::string_view, CommandAction>> actions;
};

// Answers one call of `group`'s handler: reads the call map from `args`
// (failing as commandCallMap does), runs the action named by its "action"
// text, and answers an unrecognised action or a failure by the group's rules.
// `group` must stay alive until the returned task completes.
Task<Json> runCommandGroup(const CommandGroup& group, Json args);

}  // namespace vellari
