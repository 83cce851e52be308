/*
 * Holds the sync status shown to the user and decides when a sync run starts. Timers, the queue
 * wait or a direct call lead into runSync, the automatic checks by way of checkRemoteUpdate, which
 * compares manifests first. runSync takes a process-wide lock, lets SyncService do the work,
 * records time and size, and ends in success or in fail, which turns the exception into a code and
 * a message. Timer callbacks hold weak references and spawn coroutines that hold strong ones, so a
 * notifier must be owned by a shared_ptr before timers or runs are started.
 */
#include "providers/sync_provider/sync_provider.h"

#include "i18n/strings.h"
#include "models/mapper_exception.h"
#include "runtime/async.h"
#include "runtime/attempt.h"
#include "services/sync/core/server/channels/channels.h"
#include "services/sync/core/server/server.h"
#include "services/sync/sync.h"
#include "utils/exception.h"
#include "utils/log.h"
#include "utils/shared_perf.h"
#include "utils/time.h"

#include <boost/asio/steady_timer.hpp>

#include <array>

namespace vellari {

namespace {

constexpr const char* kLocalUser = "localuser";

constexpr std::array<std::pair<SyncStatus, const char*>, 6> kStatusNames = {{
    {SyncStatus::init, "init"},
    {SyncStatus::success, "success"},
    {SyncStatus::failed, "failed"},
    {SyncStatus::paused, "paused"},
    {SyncStatus::unenabled, "unenabled"},
    {SyncStatus::syncing, "syncing"},
}};

// One run at a time in the process, whichever holder or trigger starts it;
// the counter tells a finished run whether a later one has begun since.
AsyncMutex& runLock() {
  static AsyncMutex* lock = new AsyncMutex();
  return *lock;
}
std::uint64_t& runsStarted() {
  static std::uint64_t count = 0;
  return count;
}

Json optionalText(const std::optional<std::string>& value) { return value ? Json(*value) : Json(); }

std::optional<std::string> readOptionalText(const Json& map, const char* key) {
  auto it = map.find(key);
  if (it == map.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw MapperException::wrongType("SyncProviderState", key, "String", it->type_name());
  return it->get<std::string>();
}

std::string translated(const std::string& key) { return t()[key].value_or(""); }

class SteadyHandle : public SyncTimerSource::Handle {
 public:
  SteadyHandle(std::shared_ptr<asio::steady_timer> timer, std::shared_ptr<bool> cancelled)
      : timer_(std::move(timer)), cancelled_(std::move(cancelled)) {}
  ~SteadyHandle() override { cancel(); }
  // Cancelling an asio timer cannot recall a handler that has already expired and is queued, so
  // the shared flag is set as well; the handler checks it before calling fn.
  void cancel() override {
    *cancelled_ = true;
    timer_->cancel();
  }

 private:
  std::shared_ptr<asio::steady_timer> timer_;
  std::shared_ptr<bool> cancelled_;
};

class SteadyTimers : public SyncTimerSource {
 public:
  std::unique_ptr<Handle> schedule(Duration delay, std::function<void()> fn) override {
    auto& loop = AppLoop::instance();
    loop.start();
    auto timer = std::make_shared<asio::steady_timer>(loop.executor());
    auto cancelled = std::make_shared<bool>(false);
    timer->expires_after(delay);
    // The handler keeps its own reference to the timer, since the handle may be destroyed first,
    // even from within fn when a callback resets its own handle.
    timer->async_wait([timer, cancelled, fn = std::move(fn)](boost::system::error_code ec) {
      if (ec || *cancelled) return;
      fn();
    });
    return std::make_unique<SteadyHandle>(timer, cancelled);
  }
  Task<void> sleep(Duration delay) override { co_await sleepFor(delay); }
};

// Detached work takes its holder by value, so that it outlives the timer
// callback that started it.
Task<void> checkFor(std::shared_ptr<SyncStateNotifier> self, std::string reason) {
  co_await self->checkRemoteUpdate(std::move(reason));
}
Task<void> runFor(std::shared_ptr<SyncStateNotifier> self) { co_await self->runSync(std::nullopt, false); }

}  // namespace

std::string toString(SyncStatus status) {
  for (const auto& [member, name] : kStatusNames)
    if (member == status) return name;
  return "init";
}

SyncStatus syncStatusFromName(const std::string& name) {
  for (const auto& [member, text] : kStatusNames)
    if (name == text) return member;
  throw MapperException("Failed to decode (SyncProviderState).status: \"" + name + "\" is not a SyncStatus.");
}

Json SyncProviderState::toMap() const {
  Json map = Json::object();
  map["status"] = toString(status);
  map["storageSize"] = optionalText(storageSize);
  map["errorCode"] = optionalText(errorCode);
  map["lastSyncTime"] = optionalText(lastSyncTime);
  map["errorMessage"] = optionalText(errorMessage);
  return map;
}

SyncProviderState SyncProviderState::fromMap(const Json& map) {
  if (!map.is_object()) throw MapperException("Failed to decode (SyncProviderState): not a map.");
  auto status = map.find("status");
  if (status == map.end() || status->is_null()) throw MapperException::missing("SyncProviderState", "status");
  if (!status->is_string())
    throw MapperException::wrongType("SyncProviderState", "status", "String", status->type_name());
  SyncProviderState state;
  state.status = syncStatusFromName(status->get<std::string>());
  state.storageSize = readOptionalText(map, "storageSize");
  state.errorCode = readOptionalText(map, "errorCode");
  state.lastSyncTime = readOptionalText(map, "lastSyncTime");
  state.errorMessage = readOptionalText(map, "errorMessage");
  return state;
}

std::shared_ptr<SyncTimerSource> steadySyncTimers() { return std::make_shared<SteadyTimers>(); }

// Fields that are absent, null or empty are skipped and the rest keep the order of the list. With
// stage "upload", an empty path, cause "timeout" and no translations, "Failed" becomes "Failed", a
// line break and "stage: upload；cause: timeout".
std::string _appendErrorDetails(const std::string& text, const std::optional<Json>& data) {
  if (!data || !data->is_object()) return text;
  std::string details;
  for (const char* key : {"stage", "origin", "operation", "path", "byteLength", "statusCode", "cause"}) {
    auto it = data->find(key);
    if (it == data->end() || it->is_null()) continue;
    std::string value = it->is_string() ? it->get<std::string>() : mapToDisplayString(*it);
    if (value.empty()) continue;
    std::string label = t()[std::string("sync_errorDetail_") + key].value_or(key);
    if (!details.empty()) details += "；";
    details += label + ": " + value;
  }
  if (details.empty()) return text;
  std::string title = translated("sync_errorDetail_title");
  if (title.empty()) return text + "\n" + details;
  return text + "\n" + title + "：" + details;
}

SyncStateNotifier::SyncStateNotifier(std::shared_ptr<SyncTimerSource> timers) : timers_(std::move(timers)) {}

SyncStateNotifier::~SyncStateNotifier() { stopAutoSync(); }

Task<void> SyncStateNotifier::init() {
  std::string uid = co_await getCurrentUid();
  if (uid == kLocalUser) {
    stopAutoSync();
    co_return;
  }
  std::optional<std::string> lastTime = co_await getPrefStringValue("sync_last_time_" + uid);
  std::optional<std::string> size = co_await getPrefStringValue("sync_storage_size_" + uid);
  state_.lastSyncTime = lastTime;
  // No size is stored before the account's first run on this device: the
  // field stays empty rather than showing a guess.
  state_.storageSize = size ? std::optional<std::string>("~" + *size) : std::nullopt;
  co_await startAutoSync();
}

// The old timers go before the first suspension, so neither fires while the user id is read, and
// the local account is left without them. A pending queue wait is not touched.
Task<void> SyncStateNotifier::startAutoSync() {
  startup_.reset();
  periodic_.reset();
  std::string uid = co_await getCurrentUid();
  if (uid == kLocalUser) co_return;
  // A strong reference would keep the notifier alive while its timer is pending; with the periodic
  // timer, which renews itself, that would be forever.
  std::weak_ptr<SyncStateNotifier> weak = weak_from_this();
  startup_ = timers_->schedule(kStartupDelay, [weak] {
    auto self = weak.lock();
    if (!self) return;
    self->startup_.reset();
    spawn(checkFor(self, "startup"));
  });
  armPeriodic();
}

void SyncStateNotifier::armPeriodic() {
  std::weak_ptr<SyncStateNotifier> weak = weak_from_this();
  periodic_ = timers_->schedule(kPeriod, [weak] {
    auto self = weak.lock();
    if (!self) return;
    // Re-arming before the check starts counts the period from this firing, not from the end of
    // the check: after a check of 40 s the next firing still comes 300 s after this one.
    self->armPeriodic();
    spawn(checkFor(self, "timer"));
  });
}

// Also drops a pending queued run. A run or check already under way goes on.
void SyncStateNotifier::stopAutoSync() {
  startup_.reset();
  periodic_.reset();
  queue_.reset();
}

Task<void> SyncStateNotifier::checkRemoteUpdate(std::string reason) {
  if (checking_ || state_.status == SyncStatus::syncing) co_return;
  std::string uid = co_await getCurrentUid();
  if (uid == kLocalUser) {
    stopAutoSync();
    co_return;
  }
  checking_ = true;
  try {
    SyncService service;
    std::optional<SyncManifest> remote = co_await service.getRemoteSyncManifest();
    // A missing remote manifest is reason enough to run, so the local one is not read in that
    // case.
    bool run = !remote;
    if (remote) {
      std::optional<SyncManifest> local = co_await service.getLocalSyncManifest();
      run = remote->isNewerThan(local);
    }
    // The run is awaited, so checking_ stays set until it ends and later ticks return at the top.
    // A sync that fails leaves its error in the state rather than in the catch below, because
    // false is passed here.
    if (run) co_await runSync(std::nullopt, false);
  } catch (...) {
    loger().error("check remote sync update failed reason=" + reason, std::current_exception());
  }
  checking_ = false;
}

Task<void> SyncStateNotifier::runSync(std::optional<std::string> channelId, bool throwException) {
  auto self = shared_from_this();
  std::optional<AsyncMutex::Guard> guard;
  {
    AsyncMutex::Guard taken = co_await runLock().lock();
    guard.emplace(std::move(taken));
  }
  // Cleared only once the lock is held, so a waiting call cannot wipe the status of the run in
  // front of it.
  reset();
  std::string uid = co_await getCurrentUid();
  if (uid == kLocalUser) co_return;
  const std::uint64_t run = ++runsStarted();
  auto syncSteps = [&]() -> Task<void> {
    state_.status = SyncStatus::syncing;
    SyncService service(channelId);
    co_await service.sync();
    co_await updateSyncInfoFor(uid);
    // A run that completed with pages left out of line is no success: it
    // says which, and the next run takes them up again.
    if (std::optional<AppException> unsynced = service.unsyncedFailure()) throw *unsynced;
    state_.status = SyncStatus::success;
  };
  Attempt<void> synced = co_await attempt(syncSteps);
  // The next run may start while this one shows its success.
  guard.reset();
  std::exception_ptr failure = synced.error();
  if (synced.ok()) {
    auto showSuccess = [&]() -> Task<void> {
      co_await timers_->sleep(kSuccessHold);
      // The count is compared after each suspension, since a later run may start during the hold
      // or while the size is measured. If this is run 4 and run 5 began after 2 s, the counter
      // reads 5 and the state is left to run 5.
      if (runsStarted() != run) co_return;
      std::string size = co_await SyncService::getFormatSyncStorageSize();
      if (runsStarted() != run) co_return;
      state_.status = SyncStatus::init;
      state_.storageSize = size;
    };
    Attempt<void> shown = co_await attempt(showSuccess);
    if (shown.ok() || runsStarted() != run) co_return;
    failure = shown.error();
  }
  fail(failure, throwException);
}

// `error` must not be null, as it is rethrown to find its type. An AppException supplies its own
// code; its text is its message, else the translation for the code, else the general failure text.
// Other exceptions keep "system". The state is written before the throw, so it shows the failure
// whether or not the caller asked for the exception.
void SyncStateNotifier::fail(std::exception_ptr error, bool throwException) {
  loger().error("run sync error", error);
  std::string message = translated("sync_errorCode_system");
  std::string code = "system";
  try {
    std::rethrow_exception(error);
  } catch (const AppException& e) {
    code = e.code();
    std::string text;
    if (e.message() && !e.message()->empty()) {
      text = *e.message();
    } else {
      text = translated("sync_errorCode_" + code);
    }
    // The details alone say where, not what: a code without a sentence of
    // its own still gets the general one.
    if (text.empty()) text = translated("sync_status_failed");
    message = _appendErrorDetails(text, e.data());
  } catch (...) {
  }
  if (message.empty()) message = translated("sync_status_failed");
  state_.status = SyncStatus::failed;
  state_.errorCode = code;
  state_.errorMessage = message;
  if (throwException) throw AppException(code, message);
}

// Returns as soon as the timer is set. Each call replaces the pending wait, so calls at 0 s and 40
// s with the default delay give one run at 100 s.
Task<void> SyncStateNotifier::runSyncQueue(std::optional<std::int64_t> delaySeconds) {
  queue_.reset();
  std::weak_ptr<SyncStateNotifier> weak = weak_from_this();
  std::chrono::seconds delay = delaySeconds ? std::chrono::seconds(*delaySeconds) : kQueueDelay;
  queue_ = timers_->schedule(delay, [weak] {
    auto self = weak.lock();
    if (!self) return;
    self->queue_.reset();
    spawn(runFor(self));
  });
  co_return;
}

void SyncStateNotifier::reset() {
  state_.status = SyncStatus::init;
  state_.errorCode.reset();
  state_.errorMessage.reset();
}

Task<void> SyncStateNotifier::updateSyncInfoToLocal() {
  std::string uid = co_await getCurrentUid();
  co_await updateSyncInfoFor(uid);
}

// Takes the account as an argument so that a run records under the uid it began with, even if the
// current account changes meanwhile. The state changes after both settings are written, so a
// failed write leaves it as it was.
Task<void> SyncStateNotifier::updateSyncInfoFor(std::string uid) {
  if (uid == kLocalUser) co_return;
  std::int64_t bytes = co_await SyncService::getSyncDirByteSize(uid);
  std::string size = SyncService::formatStorageSize(bytes);
  std::string now = getTimeNow();
  co_await setPrefStringValue("sync_last_time_" + uid, now);
  co_await setPrefStringValue("sync_storage_size_" + uid, size);
  state_.lastSyncTime = now;
  state_.storageSize = size;
}

Task<void> SyncRemoteService::clearServerData(std::optional<std::string> channelId) {
  SyncServerService remote(std::move(channelId));
  co_await remote.clearServerData();
}

Task<void> SyncRemoteService::pingCustomChannel(Json config, std::string origin) {
  SyncServerChannelService channels;
  co_await channels.pingCustomChannel(std::move(config), std::move(origin));
}

// The holder is never deleted, so the notifier is not torn down while static objects are being
// destroyed at exit.
std::shared_ptr<SyncStateNotifier> syncProvider() {
  static auto* holder = new std::shared_ptr<SyncStateNotifier>(std::make_shared<SyncStateNotifier>());
  return *holder;
}

std::shared_ptr<SyncRemoteService> syncRemoteProvider() {
  static auto* holder = new std::shared_ptr<SyncRemoteService>(std::make_shared<SyncRemoteService>());
  return *holder;
}

}  // namespace vellari
