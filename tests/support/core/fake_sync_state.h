// Fakes of the sync engine's ports for the command tests: they record every
// call and fail on request, without any storage target.
#pragma once

#include "runtime/app_loop.h"
#include "runtime/sync_state_port.h"

#include <exception>
#include <optional>
#include <string>
#include <vector>

namespace vellari::test {

// Plays the sync engine by editing one JSON state map: init fills in the storage size, runSync
// marks success, and reset puts back only the status, so the size and last sync time survive it.
class FakeSyncState : public SyncStatePort {
 public:
  struct RunCall {
    std::optional<std::string> channelId;
    bool throwException = false;
  };

  Task<void> init() override {
    ++initCalls;
    // The call is already counted, but the state is not yet touched. As this is a coroutine, the
    // exception goes to the task's promise.
    if (failInit) std::rethrow_exception(failInit);
    state["storageSize"] = "~12 KB";
    co_return;
  }
  void reset() override {
    ++resetCalls;
    state["status"] = "init";
  }
  // Whether the run fails depends on failRun alone; throwException is recorded for the test and
  // changes nothing here.
  Task<void> runSync(std::optional<std::string> channelId, bool throwException) override {
    runCalls.push_back({channelId, throwException});
    if (failRun) std::rethrow_exception(failRun);
    state["status"] = "success";
    state["lastSyncTime"] = "1700000000000";
    co_return;
  }
  Task<void> runSyncQueue(std::optional<std::int64_t> delaySeconds) override {
    queueCalls.push_back(delaySeconds);
    co_return;
  }
  Json stateMap() const override { return state; }

  // The keys exist from the start, with null for what is not known yet.
  Json state = Json{{"status", "init"},        {"storageSize", nullptr}, {"errorCode", nullptr},
                    {"lastSyncTime", nullptr}, {"errorMessage", nullptr}};
  int initCalls = 0;
  int resetCalls = 0;
  std::vector<RunCall> runCalls;
  std::vector<std::optional<std::int64_t>> queueCalls;
  std::exception_ptr failInit;
  std::exception_ptr failRun;
};

// Records remote commands before it fails or completes them, so a test can check the arguments of
// a failed call too.
class FakeSyncRemote : public SyncRemotePort {
 public:
  struct PingCall {
    Json config;
    std::string origin;
  };

  Task<void> clearServerData(std::optional<std::string> channelId) override {
    clearCalls.push_back(channelId);
    if (failClear) std::rethrow_exception(failClear);
    co_return;
  }
  Task<void> pingCustomChannel(Json config, std::string origin) override {
    pingCalls.push_back({config, origin});
    if (failPing) std::rethrow_exception(failPing);
    co_return;
  }

  std::vector<std::optional<std::string>> clearCalls;
  std::vector<PingCall> pingCalls;
  std::exception_ptr failClear;
  std::exception_ptr failPing;
};

}  // namespace vellari::test
