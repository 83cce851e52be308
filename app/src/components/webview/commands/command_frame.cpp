/*
 * Runs one call of a command group and turns whatever happens into a reply map. runCommandGroup
 * reads the call, finds the handler by its action name and awaits it; an exception from any of
 * these steps ends up in failureReply, which logs it and builds the error text.
 */
#include "components/webview/commands/command_frame.h"

#include "components/webview/commands/command_args.h"
#include "runtime/attempt.h"
#include "utils/exception.h"
#include "utils/log.h"
#include "vellari/platform/completion.h"

namespace vellari {

Json webviewReply(std::optional<std::string> error, Json data) {
  Json reply = Json::object();
  reply["error"] = error ? Json(*error) : Json();
  reply["data"] = std::move(data);
  return reply;
}

Json actionNotFoundReply(const Json& action) {
  return webviewError("action: " + textForm(action) + ", not found");
}

std::string failureText(std::exception_ptr error) {
  std::string text;
  // Rethrowing is the way to inspect an exception_ptr, which must not be null here. The first
  // matching handler wins, so the specific types stand before std::exception.
  try {
    std::rethrow_exception(error);
  } catch (const AppException& e) {
    text = e.toString();
  } catch (const platform::PlatformError& e) {
    text = "PlatformException(" + e.code() + ", " + e.message() + ")";
  } catch (const std::exception& e) {
    text = e.what();
  } catch (...) {
    text = "unknown error";
  }
  // The page shows these texts; a token or signed address in a lower layer's
  // message must not travel with them.
  return redactSecrets(text);
}

Json failureReply(std::exception_ptr error, const char* logText, Json data) {
  if (logText) loger().error(logText, error);
  return webviewReply(failureText(error), std::move(data));
}

namespace {

// Names are compared exactly and in table order, so the first of two equal names wins. The result
// points into the group's table.
const CommandAction* findAction(const CommandGroup& group, const Json& action) {
  if (!action.is_string()) return nullptr;
  const auto& name = action.get_ref<const std::string&>();
  for (const auto& [n, run] : group.actions) {
    if (n == name) return &run;
  }
  return nullptr;
}

}  // namespace

Task<Json> runCommandGroup(const CommandGroup& group, Json args) {
  // Reading the call happens inside steps too, so a malformed call becomes an error reply like a
  // failing handler. The captures are references, which hold because this coroutine awaits steps
  // before its own frame ends.
  auto steps = [&]() -> Task<Json> {
    Json call = commandCallMap(args);
    Json action = commandAction(call);
    const CommandAction* run = findAction(group, action);
    if (!run) {
      // A call without an action yields "action: null, not found", unless the group answers true.
      co_return group.unknownActionAnswersTrue ? webviewOk(true) : actionNotFoundReply(action);
    }
    Json reply = co_await (*run)(std::move(call));
    co_return reply;
  };
  Attempt<Json> reply = co_await attempt(steps);
  if (reply.ok()) co_return std::move(reply).value();
  co_return failureReply(reply.error(), group.logText, group.failureData);
}

}  // namespace vellari
