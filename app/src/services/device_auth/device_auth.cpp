/*
 * Decides whether the device owner must be asked to authenticate, and remembers a success per
 * account as an expiry time in the settings. checkAuthWithCache reads that time first and goes on
 * to promptShared only when a prompt is needed. The map of running prompts lets callers for the
 * same account share one prompt, and the entry is removed once it has ended, by success or by
 * failure.
 */
#include "services/device_auth/device_auth.h"

#include "i18n/strings.h"
#include "runtime/await_platform.h"
#include "utils/clock.h"
#include "utils/log.h"
#include "utils/shared_perf.h"

namespace vellari {

std::string DeviceAuth::cacheKey(const std::string& uid) { return "device_auth_cache_until_" + uid; }

std::int64_t DeviceAuth::nowMillis() { return Clock::nowMillis(); }

Task<bool> DeviceAuth::isAuthedInCache(std::string uid) {
  std::string key = cacheKey(uid);
  auto until = co_await getPrefIntValue(key);
  if (!until) co_return false;
  // Valid strictly before the stored time: a success at 1,000,000 ms kept for 300 seconds is
  // stored as 1,300,000, still counts at 1,299,999 and no longer at 1,300,000.
  co_return nowMillis() < *until;
}

Task<void> DeviceAuth::setAuthCache(std::string uid, std::int64_t expiredSeconds) {
  if (expiredSeconds <= 0) co_return;
  std::string key = cacheKey(uid);
  std::int64_t until = nowMillis() + expiredSeconds * 1000;
  co_await setPrefIntValue(key, until);
}

Task<bool> DeviceAuth::checkSupport() {
  // The host's one query answers both "can biometrics be checked" and "does
  // the device support owner authentication at all".
  auto service = platform::current().deviceAuth;
  co_return service && service->isAvailable();
}

Task<bool> DeviceAuth::checkAuth() {
  bool supported = co_await checkSupport();
  if (!supported) co_return false;
  auto service = platform::current().deviceAuth;
  std::string reason = t().page_secdocs_devicAuthReson();
  try {
    auto start = [service, reason](platform::Completion<bool> done) {
      service->authenticate(reason, std::move(done));
    };
    bool ok = co_await awaitPlatform<bool>(start);
    co_return ok;
  } catch (const platform::PlatformError&) {
    // The logger keeps a cancelled prompt out of crash reporting.
    loger().error("device auth failed", std::current_exception());
    co_return false;
  }
}

Task<bool> DeviceAuth::promptShared(std::string uid, std::int64_t expiredSeconds) {
  std::shared_ptr<SharedPending<bool>> prompt;
  bool first = false;
  if (auto it = prompts_.find(uid); it != prompts_.end()) {
    prompt = it->second;
  } else {
    prompt = std::make_shared<SharedPending<bool>>();
    prompts_.emplace(uid, prompt);
    first = true;
  }
  // Only the caller that added the prompt removes it, and only while the map still holds that same
  // one, so a newer prompt for the account stays in place.
  auto forget = [this, uid, prompt, first] {
    if (!first) return;
    auto it = prompts_.find(uid);
    if (it != prompts_.end() && it->second == prompt) prompts_.erase(it);
  };
  bool ok = false;
  try {
    // Named, not a temporary: gcc 12 destroys temporaries of a co_await
    // expression twice.
    auto producer = [this, uid, expiredSeconds]() -> Task<bool> {
      bool result = co_await checkAuth();
      // Stored inside the shared work, so one prompt writes the settings once, with the expiry of
      // the caller whose producer ran, and before the result is handed out.
      if (result) co_await setAuthCache(uid, expiredSeconds);
      co_return result;
    };
    ok = co_await prompt->get(producer);
  } catch (...) {
    forget();
    throw;
  }
  forget();
  co_return ok;
}

Task<bool> DeviceAuth::checkAuthWithCache(std::int64_t expiredSeconds, bool onlyCheck,
                                          std::string uid, bool useCache) {
  bool cached = co_await isAuthedInCache(uid);
  // Answered before useCache is looked at, so a pure check reports the remembered state and cannot
  // open a prompt.
  if (onlyCheck) co_return cached;
  if (useCache && cached) co_return true;
  bool ok = co_await promptShared(uid, expiredSeconds);
  co_return ok;
}

DeviceAuth& deviceAuth() {
  static DeviceAuth* instance = new DeviceAuth();
  return *instance;
}

}  // namespace vellari
