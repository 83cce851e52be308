#include "components/webview/commands/app.h"

#include "components/webview/commands/command_args.h"
#include "components/webview/commands/command_frame.h"
#include "services/database/user.h"
#include "utils/utils.h"

namespace vellari {

namespace {

// "content" is required and must be a text; the key is the current account's
// secret, read at each call.
Task<Json> encryptText(Json call) {
  std::string content = reqTextArg(call, "content");
  std::string secret = co_await queryUserSecretDB();
  co_return webviewOk(encrypt(content, secret));
}

// A text that is no cipher text of this secret comes back as it was given.
Task<Json> decryptText(Json call) {
  std::string content = reqTextArg(call, "content");
  std::string secret = co_await queryUserSecretDB();
  co_return webviewOk(decrypt(content, secret));
}

}  // namespace

Task<Json> execAppActions(Json args) {
  static const CommandGroup group{
      .logText = "webview call execAppActions error",
      .actions = {{"encrypt", encryptText}, {"decrypt", decryptText}},
  };
  return runCommandGroup(group, std::move(args));
}

}  // namespace vellari
