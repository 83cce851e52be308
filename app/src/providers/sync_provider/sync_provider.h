// The sync state of the root view: when the account syncs (a check 5 s after
// start, every 300 s and when the app resumes, each only when the target's
// manifest is newer than the cached one; at once on "runSync"; after a
// debounce on "runSyncQueue"), and what the web application sees of it.
#pragma once

#include "runtime/app_loop.h"
#include "runtime/sync_state_port.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace vellari {

using Json = nlohmann::ordered_json;

enum class SyncStatus { init, success, failed, paused, unenabled, syncing };

// The member's name ("init", ...).
std::string toString(SyncStatus status);
// The member of a name; any other text is the mapping layer's decoding error.
SyncStatus syncStatusFromName(const std::string& name);

struct SyncProviderState {
  SyncStatus status = SyncStatus::init;
  // The size of the local sync directory; "~" in front when it was read
  // from the settings store rather than measured.
  std::optional<std::string> storageSize;
  std::optional<std::string> errorCode;
  // Milliseconds since the epoch, in decimal, of the end of the last
  // successful run.
  std::optional<std::string> lastSyncTime;
  std::optional<std::string> errorMessage;

  // "status", "storageSize", "errorCode", "lastSyncTime", "errorMessage", in
  // this order, every key present, absent values as null.
  Json toMap() const;
  static SyncProviderState fromMap(const Json& map);
  bool operator==(const SyncProviderState&) const = default;
};

// Where the timers of the sync state take their time from: the app loop's
// steady clock, or a test's driven clock.
class SyncTimerSource {
 public:
  using Duration = std::chrono::steady_clock::duration;
  class Handle {
   public:
    virtual ~Handle() = default;
    // The callback will not run after this returns.
    virtual void cancel() = 0;
  };

  virtual ~SyncTimerSource() = default;
  // Runs `fn` once on the app loop after `delay`, unless cancelled first.
  virtual std::unique_ptr<Handle> schedule(Duration delay, std::function<void()> fn) = 0;
  // Completes after `delay`.
  virtual Task<void> sleep(Duration delay) = 0;
};

// The app loop's steady clock.
std::shared_ptr<SyncTimerSource> steadySyncTimers();

// The user-readable message of a failed run: `text`, then the error details
// (stage, origin, operation, path, byteLength, statusCode, cause) with their
// translated labels, "；"-separated, after the translated title and "：".
std::string _appendErrorDetails(const std::string& text, const std::optional<Json>& data);

class SyncStateNotifier : public SyncStatePort, public std::enable_shared_from_this<SyncStateNotifier> {
 public:
  // The initial state: status init, nothing else.
  explicit SyncStateNotifier(std::shared_ptr<SyncTimerSource> timers = steadySyncTimers());
  ~SyncStateNotifier() override;

  static constexpr std::chrono::seconds kStartupDelay{5};
  static constexpr std::chrono::seconds kPeriod{300};
  static constexpr std::chrono::seconds kQueueDelay{60};
  static constexpr std::chrono::seconds kSuccessHold{3};

  // SyncStatePort.
  // Reads the account's last sync time and stored size and restarts the
  // automatic checks; for the built-in local account it stops them instead.
  Task<void> init() override;
  // Status init, no error; the size and the last sync time stay.
  void reset() override;
  // One run. Only one run is under way in the process at a time: a call
  // while another run is going waits for it, then runs. A failure ends in
  // status failed with errorCode and errorMessage; it is raised only with
  // `throwException`. After a success the status stays "success" for 3 s and
  // then goes back to init, unless a later run has started by then.
  Task<void> runSync(std::optional<std::string> channelId, bool throwException) override;
  // (Re)starts the queue wait (60 s when absent); when it ends, runSync.
  Task<void> runSyncQueue(std::optional<std::int64_t> delaySeconds) override;
  Json stateMap() const override { return state_.toMap(); }

  const SyncProviderState& state() const { return state_; }

  Task<void> startAutoSync();
  void stopAutoSync();
  // "startup", "timer" or "resume": runs a sync when the target has no
  // manifest or one newer than the cached one. Never fails; does nothing
  // while a check or a run is under way.
  Task<void> checkRemoteUpdate(std::string reason);
  // Measures the local sync directory and stores it with the time now as
  // the last sync of the current account.
  Task<void> updateSyncInfoToLocal();

  bool checking() const { return checking_; }
  bool startupTimerActive() const { return startup_ != nullptr; }
  bool periodicTimerActive() const { return periodic_ != nullptr; }
  bool queueTimerActive() const { return queue_ != nullptr; }

 private:
  Task<void> updateSyncInfoFor(std::string uid);
  void armPeriodic();
  void fail(std::exception_ptr error, bool throwException);

  std::shared_ptr<SyncTimerSource> timers_;
  SyncProviderState state_;
  std::unique_ptr<SyncTimerSource::Handle> startup_;
  std::unique_ptr<SyncTimerSource::Handle> periodic_;
  std::unique_ptr<SyncTimerSource::Handle> queue_;
  bool checking_ = false;
};

// The storage-target operations of the sync command group.
class SyncRemoteService : public SyncRemotePort {
 public:
  Task<void> clearServerData(std::optional<std::string> channelId) override;
  Task<void> pingCustomChannel(Json config, std::string origin) override;
};

// The process's sync state holder and remote operations, made on first use.
std::shared_ptr<SyncStateNotifier> syncProvider();
std::shared_ptr<SyncRemoteService> syncRemoteProvider();

}  // namespace vellari
