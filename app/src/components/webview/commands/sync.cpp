#include "components/webview/commands/sync.h"

#include "components/webview/commands/command_args.h"
#include "components/webview/commands/command_frame.h"
#include "runtime/app_loop.h"

#include <stdexcept>

namespace vellari {

namespace {

constexpr const char* kLogText = "webview call runSync error";

SyncStatePort& requireState(const std::shared_ptr<SyncStatePort>& state) {
  if (!state) throw std::runtime_error("sync state is not available");
  return *state;
}

SyncRemotePort& requireRemote(const std::shared_ptr<SyncRemotePort>& remote) {
  if (!remote) throw std::runtime_error("sync storage target is not available");
  return *remote;
}

}  // namespace

Task<Json> execSyncActions(Json args, std::shared_ptr<SyncStatePort> state,
                           std::shared_ptr<SyncRemotePort> remote) {
  std::exception_ptr failure;
  try {
    Json call = commandCallMap(args);
    Json action = commandAction(call);

    if (action == "getSyncState") {
      auto& s = requireState(state);
      co_await s.init();
      co_return webviewOk(s.stateMap());
    }
    if (action == "resetSyncState") {
      requireState(state).reset();
      co_return webviewOk(true);
    }
    if (action == "runSync") {
      auto channelId = optTextArg(call, "channel_id");
      bool throwException = optBoolArg(call, "throwException").value_or(false);
      auto& s = requireState(state);
      co_await s.runSync(channelId, throwException);
      co_return webviewOk(s.stateMap());
    }
    if (action == "runSyncQueue") {
      auto delaySeconds = optIntArg(call, "delaySeconds");
      co_await requireState(state).runSyncQueue(delaySeconds);
      co_return webviewOk(true);
    }
    if (action == "clearServerData") {
      std::optional<std::string> channelId;
      if (auto it = call.find("channel_id"); it != call.end() && !it->is_null()) {
        channelId = textForm(*it);
      }
      co_await requireRemote(remote).clearServerData(channelId);
      co_return webviewOk(true);
    }
    if (action == "pingSyncConfig") {
      std::string origin;
      if (auto it = call.find("origin"); it != call.end() && !it->is_null()) origin = textForm(*it);
      Json config = optMapArg(call, "config").value_or(Json::object());
      co_await requireRemote(remote).pingCustomChannel(std::move(config), std::move(origin));
      co_return webviewOk(true);
    }
    // The web application treats the sync group as best effort: an action it
    // does not know yet must not surface as an error.
    co_return webviewOk(true);
  } catch (...) {
    failure = std::current_exception();
  }
  co_return failureReply(failure, kLogText, false);
}

}  // namespace vellari
