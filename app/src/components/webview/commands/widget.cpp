/*
 * Lists, replaces and removes the dashboard's widget records for the web application. Each action
 * checks its loose arguments, hands the work to the widget database functions and wraps the result
 * in a reply map.
 */
#include "components/webview/commands/widget.h"

#include "components/webview/commands/command_args.h"
#include "components/webview/commands/command_frame.h"
#include "services/database/widget.h"

namespace vellari {

namespace {

Task<Json> queryWidgets(Json) {
  auto widgets = co_await queryWidgetsDB();
  Json list = Json::array();
  for (auto& w : widgets) list.push_back(std::move(w));
  co_return webviewOk(std::move(list));
}

Task<Json> replaceWidgets(Json call) {
  // Anything but a list stands for no widgets: the dashboard is cleared.
  std::vector<Json> widgets;
  auto it = call.find("widgets");
  if (it != call.end() && it->is_array()) {
    for (const auto& w : *it) {
      // Elements that are not maps are dropped without an error: a list of one map, a 5 and a null
      // stores one widget.
      if (w.is_object()) widgets.push_back(w);
    }
  }
  co_await replaceWidgetsDB(std::move(widgets));
  co_return webviewOk(true);
}

Task<Json> removeWidget(Json call) {
  auto id = optTextArg(call, "id");
  // A missing id is answered as an error reply before the database is touched.
  if (!id || id->empty()) co_return webviewError("missing id");
  co_await removeWidgetDB(*id);
  co_return webviewOk(true);
}

}  // namespace

Task<Json> execWidgetActions(Json args) {
  static const CommandGroup group{
      .logText = "webview call execWidgetActions error",
      .actions = {{"queryWidgets", queryWidgets},
                  {"replaceWidgets", replaceWidgets},
                  {"removeWidget", removeWidget}},
  };
  return runCommandGroup(group, std::move(args));
}

}  // namespace vellari
