#include "components/webview/commands/widget.h"

#include "components/webview/commands/command_args.h"
#include "components/webview/commands/command_frame.h"
#include "services/database/widget.h"

namespace vellari {

namespace {

constexpr const char* kLogText = "webview call execWidgetActions error";

}  // namespace

Task<Json> execWidgetActions(Json args) {
  std::exception_ptr failure;
  try {
    Json call = commandCallMap(args);
    Json action = commandAction(call);

    if (action == "queryWidgets") {
      auto widgets = co_await queryWidgetsDB();
      Json list = Json::array();
      for (auto& w : widgets) list.push_back(std::move(w));
      co_return webviewOk(std::move(list));
    }
    if (action == "replaceWidgets") {
      // Anything but a list stands for no widgets: the dashboard is cleared.
      std::vector<Json> widgets;
      auto it = call.find("widgets");
      if (it != call.end() && it->is_array()) {
        for (const auto& w : *it) {
          if (w.is_object()) widgets.push_back(w);
        }
      }
      co_await replaceWidgetsDB(std::move(widgets));
      co_return webviewOk(true);
    }
    if (action == "removeWidget") {
      auto id = optTextArg(call, "id");
      if (!id || id->empty()) co_return webviewError("missing id");
      co_await removeWidgetDB(*id);
      co_return webviewOk(true);
    }
    co_return actionNotFoundReply(action);
  } catch (...) {
    failure = std::current_exception();
  }
  co_return failureReply(failure, kLogText);
}

}  // namespace vellari
