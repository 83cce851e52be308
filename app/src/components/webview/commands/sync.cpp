/*
 * Turns the web application's sync calls into calls on two ports, one for the sync state and one
 * for the storage target. execSyncActions binds both ports to every action for the length of one
 * call, and the shared command runner picks the action by name. A null port matters only once an
 * action asks for it; the exception thrown then becomes the failure reply.
 */
#include "components/webview/commands/sync.h"

#include "components/webview/commands/command_args.h"
#include "components/webview/commands/command_frame.h"
#include "runtime/app_loop.h"

#include <stdexcept>

namespace vellari {

namespace {

// What the sync actions work on; either may be null while the sync engine is
// absent.
struct SyncDeps {
  std::shared_ptr<SyncStatePort> state;
  std::shared_ptr<SyncRemotePort> remote;
};

// The reference points into a port that the caller's SyncDeps keeps alive, so the coroutines below
// may hold it across a co_await.
SyncStatePort& requireState(const std::shared_ptr<SyncStatePort>& state) {
  if (!state) throw std::runtime_error("sync state is not available");
  return *state;
}

SyncRemotePort& requireRemote(const std::shared_ptr<SyncRemotePort>& remote) {
  if (!remote) throw std::runtime_error("sync storage target is not available");
  return *remote;
}

Task<Json> getSyncState(Json, SyncDeps deps) {
  auto& s = requireState(deps.state);
  co_await s.init();
  co_return webviewOk(s.stateMap());
}

Task<Json> resetSyncState(Json, SyncDeps deps) {
  requireState(deps.state).reset();
  co_return webviewOk(true);
}

Task<Json> runSync(Json call, SyncDeps deps) {
  auto channelId = optTextArg(call, "channel_id");
  bool throwException = optBoolArg(call, "throwException").value_or(false);
  auto& s = requireState(deps.state);
  co_await s.runSync(channelId, throwException);
  // The state map is read after the run has finished, so the reply reflects what the run left
  // behind.
  co_return webviewOk(s.stateMap());
}

Task<Json> runSyncQueue(Json call, SyncDeps deps) {
  auto delaySeconds = optIntArg(call, "delaySeconds");
  co_await requireState(deps.state).runSyncQueue(delaySeconds);
  co_return webviewOk(true);
}

Task<Json> clearServerData(Json call, SyncDeps deps) {
  std::optional<std::string> channelId;
  // An absent and a null channel_id both stay nullopt; a value of another kind is turned into text
  // rather than refused.
  if (auto it = call.find("channel_id"); it != call.end() && !it->is_null()) {
    channelId = textForm(*it);
  }
  co_await requireRemote(deps.remote).clearServerData(channelId);
  co_return webviewOk(true);
}

Task<Json> pingSyncConfig(Json call, SyncDeps deps) {
  std::string origin;
  if (auto it = call.find("origin"); it != call.end() && !it->is_null()) origin = textForm(*it);
  Json config = optMapArg(call, "config").value_or(Json::object());
  co_await requireRemote(deps.remote).pingCustomChannel(std::move(config), std::move(origin));
  co_return webviewOk(true);
}

}  // namespace

Task<Json> execSyncActions(Json args, std::shared_ptr<SyncStatePort> state,
                           std::shared_ptr<SyncRemotePort> remote) {
  SyncDeps deps{std::move(state), std::move(remote)};
  // Not static, because the bound actions hold the ports of this one call.
  const CommandGroup group{
      .logText = "webview call runSync error",
      .failureData = false,
      // The web application treats the sync group as best effort: an action
      // it does not know yet must not surface as an error.
      .unknownActionAnswersTrue = true,
      .actions = {{"getSyncState", bindAction(getSyncState, deps)},
                  {"resetSyncState", bindAction(resetSyncState, deps)},
                  {"runSync", bindAction(runSync, deps)},
                  {"runSyncQueue", bindAction(runSyncQueue, deps)},
                  {"clearServerData", bindAction(clearServerData, deps)},
                  {"pingSyncConfig", bindAction(pingSyncConfig, deps)}},
  };
  // The group lives in this coroutine's frame, so it must be awaited here: returning the task
  // directly would destroy the group before the action has run.
  Json reply = co_await runCommandGroup(group, std::move(args));
  co_return reply;
}

}  // namespace vellari
