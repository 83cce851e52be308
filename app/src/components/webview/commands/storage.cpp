#include "components/webview/commands/storage.h"

#include "components/webview/commands/command_args.h"
#include "components/webview/commands/command_frame.h"
#include "utils/shared_perf.h"

namespace vellari {

namespace {

constexpr const char* kLogText = "webview call execStorageActions error";

bool ignoreUidOption(const Json& call) {
  auto options = optMapArg(call, "options");
  if (!options) return false;
  return optBoolArg(*options, "ignoreUid").value_or(false);
}

std::string itemId(const Json& call) {
  auto it = call.find("id");
  return textForm(it == call.end() ? Json() : *it);
}

}  // namespace

std::string webviewStorageKey(const std::string& uid, const std::string& id, bool ignoreUid) {
  std::string key = ignoreUid ? std::string() : uid + "_";
  key += "webview__";
  key += id;
  return key;
}

Task<Json> execStorageActions(Json args) {
  std::exception_ptr failure;
  try {
    Json call = commandCallMap(args);
    std::string uid = co_await getCurrentUid();
    Json action = commandAction(call);

    if (action == "saveStringToStorage") {
      std::string id = itemId(call);
      std::string value = reqTextArg(call, "value");
      std::string key = webviewStorageKey(uid, id, ignoreUidOption(call));
      co_await setPrefStringValue(std::move(key), std::move(value));
      co_return webviewOk(true);
    }
    if (action == "getStringStorage") {
      std::string id = itemId(call);
      std::string key = webviewStorageKey(uid, id, ignoreUidOption(call));
      auto value = co_await getPrefStringValue(std::move(key));
      co_return webviewOk(value ? Json(*value) : Json());
    }
    co_return actionNotFoundReply(action);
  } catch (...) {
    failure = std::current_exception();
  }
  co_return failureReply(failure, kLogText);
}

}  // namespace vellari
