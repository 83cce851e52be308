// What the sync command group needs of the sync engine: the one sync state
// holder of the root view and the two operations on the storage target. The
// engine implements these; the group only forwards to them, so that it can be
// answered (and tested) without a storage target.
#pragma once

#include "runtime/app_loop.h"
#include "utils/json_types.h"

#include <cstdint>
#include <optional>
#include <string>

namespace vellari {

// The sync state holder of the root view. Lives as long as the root view's
// state container; a rebuilt root view hands the commands a new one.
class SyncStatePort {
 public:
  SyncStatePort() = default;
  SyncStatePort(const SyncStatePort&) = delete;
  SyncStatePort& operator=(const SyncStatePort&) = delete;
  virtual ~SyncStatePort() = default;

  // Loads the account's last sync time and size and restarts the automatic
  // checks. Nothing syncs for the built-in local account.
  virtual Task<void> init() = 0;
  // Puts the state back to its initial status.
  virtual void reset() = 0;
  // Runs one sync now. Failures end in the state's error fields; they are
  // raised to the caller only when `throwException` is true.
  virtual Task<void> runSync(std::optional<std::string> channelId, bool throwException) = 0;
  // Schedules a sync after `delaySeconds` (the holder's default when absent),
  // replacing a sync already scheduled.
  virtual Task<void> runSyncQueue(std::optional<std::int64_t> delaySeconds) = 0;
  // The state's map: status, storageSize, errorCode, lastSyncTime, errorMessage.
  virtual Json stateMap() const = 0;
};

// The storage-target operations that the sync commands start directly.
class SyncRemotePort {
 public:
  SyncRemotePort() = default;
  SyncRemotePort(const SyncRemotePort&) = delete;
  SyncRemotePort& operator=(const SyncRemotePort&) = delete;
  virtual ~SyncRemotePort() = default;

  // Deletes the current account's base directory on the storage target of
  // `channelId` (the account's selected channel when absent).
  virtual Task<void> clearServerData(std::optional<std::string> channelId) = 0;
  // Builds a channel from `config` (used as given, not decrypted) for the
  // storage service named by `origin` and probes it at the account's probe
  // path. Fails with AppException "sync_origin_test_err" when the probe fails.
  virtual Task<void> pingCustomChannel(Json config, std::string origin) = 0;
};

}  // namespace vellari
