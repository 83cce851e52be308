/*
 * Keeps single text values for the web application in the app's text settings. Each action takes
 * the current account id and the call's id, turns them into one settings key through
 * webviewStorageKey, and then writes or reads under that key. Both actions must build the key the
 * same way, or a saved value would not be found again.
 */
#include "components/webview/commands/storage.h"

#include "components/webview/commands/command_args.h"
#include "components/webview/commands/command_frame.h"
#include "i18n/strings.h"
#include "utils/exception.h"
#include "utils/shared_perf.h"

namespace vellari {

namespace {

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

// With uid "7" and id "draft" the key is "7_webview__draft", and with ignoreUid it is
// "webview__draft". Changing either form would cut the page off from values already stored.
std::string webviewStorageKey(const std::string& uid, const std::string& id, bool ignoreUid) {
  std::string key = ignoreUid ? std::string() : uid + "_";
  key += "webview__";
  key += id;
  return key;
}

namespace {

Task<Json> saveStringToStorage(Json call) {
  std::string uid = co_await getCurrentUid();
  std::string id = itemId(call);
  std::string value = reqTextArg(call, "value");
  std::string key = webviewStorageKey(uid, id, ignoreUidOption(call));
  bool saved = co_await storePrefStringValue(std::move(key), std::move(value));
  // The page relies on the value surviving a restart: a write that did not
  // reach the file is a failure, not a success.
  if (!saved) {
    throw AppException("storage_write_err", t()["storage_errorCode_storage_write_err"].value_or(""));
  }
  co_return webviewOk(true);
}

Task<Json> getStringStorage(Json call) {
  std::string uid = co_await getCurrentUid();
  std::string id = itemId(call);
  std::string key = webviewStorageKey(uid, id, ignoreUidOption(call));
  auto value = co_await getPrefStringValue(std::move(key));
  // A key without a value answers null, which the page can tell apart from a stored empty text.
  co_return webviewOk(value ? Json(*value) : Json());
}

}  // namespace

Task<Json> execStorageActions(Json args) {
  static const CommandGroup group{
      .logText = "webview call execStorageActions error",
      .actions = {{"saveStringToStorage", saveStringToStorage}, {"getStringStorage", getStringStorage}},
  };
  return runCommandGroup(group, std::move(args));
}

}  // namespace vellari
