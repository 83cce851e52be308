#include "components/webview/commands/user.h"

#include "components/webview/commands/command_args.h"
#include "components/webview/commands/command_frame.h"
#include "components/webview/commands/local_account_files.h"
#include "services/database/user.h"
#include "services/pathservice/base.h"
#include "utils/log.h"
#include "utils/shared_perf.h"

namespace vellari {

namespace {

constexpr const char* kLocalUser = "localuser";

// The account's data map must carry its id and times as texts. Checked before
// the old row is deleted, so that a malformed map cannot cost the account its
// stored record.
std::string requireAccountMap(const Json& user) {
  for (const char* key : {"account_id", "ctime", "utime"}) {
    auto it = user.find(key);
    if (it == user.end() || !it->is_string()) {
      throw CommandArgumentError(std::string("Invalid argument \"user.") + key + "\": expected text, got " +
                                 (it == user.end() ? "nothing" : jsonKindName(*it)));
    }
  }
  std::string accountId = user["account_id"].get<std::string>();
  // The account id names the account's directories here and on the storage target.
  requireSafePathComponent(accountId, "account id");
  return accountId;
}

// Forgets everything this device keeps about the account besides its pages:
// its local files, the settings that name it and the crash-report tag.
Task<void> forgetAccountLocally(std::string uid) {
  co_await deleteLocalBaseDirByUid(uid);
  co_await removeUserRelatedPrefValues(uid);
  co_await setSentryAccountId(std::nullopt);
}

Task<Json> queryUsers(Json) {
  auto users = co_await queryUsersDB();
  Json list = Json::array();
  for (auto& u : users) list.push_back(std::move(u));
  co_return webviewOk(std::move(list));
}

Task<Json> insertUser(Json call) {
  Json user = reqMapArg(call, "user");
  std::string accountId = requireAccountMap(user);
  co_await deleteUserDB(accountId);
  co_await insertUserDB(std::move(user));
  co_return webviewOk(true);
}

Task<Json> deleteUser(Json) {
  std::string uid = co_await getCurrentUid();
  requireSafePathComponent(uid, "account id");
  co_await deleteUserDB(uid);
  co_await forgetAccountLocally(uid);
  co_return webviewOk(true);
}

Task<Json> deleteUserAndTotalData(Json) {
  std::string uid = co_await getCurrentUid();
  requireSafePathComponent(uid, "account id");
  co_await deleteUserAndTotalDataDB(uid);
  co_await forgetAccountLocally(uid);
  co_return webviewOk(true);
}

Task<Json> getCurUid(Json) {
  std::string uid = co_await getCurrentUid();
  co_return webviewOk(uid);
}

Task<Json> updateCurUid(Json call) {
  auto it = call.find("uid");
  std::string uid = textForm(it == call.end() ? Json() : *it);
  requireSafePathComponent(uid, "account id");
  co_await setPrefStringValue("current_uid", uid);
  std::optional<std::string> tag;
  if (uid != kLocalUser) tag = uid;
  co_await setSentryAccountId(tag);
  co_return webviewOk(true);
}

}  // namespace

Task<Json> execUserActions(Json args) {
  static const CommandGroup group{
      .logText = "webview call execUserActions error",
      .actions = {{"queryUsers", queryUsers},
                  {"insertUser", insertUser},
                  {"deleteUser", deleteUser},
                  {"deleteUserAndTotalData", deleteUserAndTotalData},
                  {"getCurUid", getCurUid},
                  {"updateCurUid", updateCurUid}},
  };
  return runCommandGroup(group, std::move(args));
}

}  // namespace vellari
