/*
 * Runs the native side of the web application's dialog and gesture calls. A call enters at
 * execNativeActions, which hands its arguments and a fixed table of handlers to the group runner.
 * A handler reads its arguments, waits for the user or sets the view, and wraps the outcome as a
 * reply.
 */
#include "components/webview/commands/native.h"

#include "components/webview/commands/command_args.h"
#include "components/webview/commands/command_frame.h"
#include "runtime/await_platform.h"
#include "utils/alert/alert.h"
#include "vellari/platform/navigation_gestures.h"

namespace vellari {

namespace {

Task<Json> showConfirmAlert(Json call) {
  std::string title = reqTextArg(call, "title");
  std::string desc = reqTextArg(call, "desc");
  auto okText = optTextArg(call, "okText");
  auto cancelText = optTextArg(call, "cancelText");
  // Description and title are both plain strings here, so swapping them would still compile.
  bool confirmed = co_await showNativeConfirmAlert(cancelText, desc, okText, title);
  co_return webviewOk(Json{{"result", confirmed}});
}

Task<Json> showTextConfirm(Json call) {
  std::string title = reqTextArg(call, "title");
  std::string desc = reqTextArg(call, "desc");
  auto okText = optTextArg(call, "okText");
  auto cancelText = optTextArg(call, "cancelText");
  auto destructive = optBoolArg(call, "isDestructiveAction");
  std::optional<std::string> text = co_await showTextConfirmAlert(cancelText, desc, destructive, okText, title);
  // No text is answered as null and an empty text as "", so the two stay distinct.
  co_return webviewOk(Json{{"result", text ? Json(*text) : Json()}});
}

// Only the boolean true turns the gesture on; "true" or 1 turn it off.
Task<Json> setBackForwardNavigationGesturesEnabled(Json call) {
  auto it = call.find("enabled");
  bool enabled = it != call.end() && it->is_boolean() && it->get<bool>();
  auto& view = requireService(platform::current().webView, "webView");
  // A view without this interface gives null here, which ends the call with the exception below.
  auto* gestures = dynamic_cast<platform::NavigationGestures*>(&view);
  if (!gestures) throw std::runtime_error("the web view has no back/forward navigation gesture");
  gestures->setBackForwardNavigationGestures(enabled);
  co_return webviewOk(Json{{"enabled", enabled}});
}

}  // namespace

Task<Json> execNativeActions(Json args) {
  // Static because this function returns the task without awaiting it: a local table would be gone
  // before the task ends.
  static const CommandGroup group{
      .logText = "webview call execNativeActions error",
      .actions =
          {
              {"showConfirmAlert", showConfirmAlert},
              {"showTextConfirmAlert", showTextConfirm},
              {"setBackForwardNavigationGesturesEnabled", setBackForwardNavigationGesturesEnabled},
          },
  };
  return runCommandGroup(group, std::move(args));
}

}  // namespace vellari
