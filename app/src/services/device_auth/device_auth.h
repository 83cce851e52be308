// Device-owner authentication before encrypted page files are shown, with a
// per-account memory of the last success.
#pragma once

#include "runtime/async.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace vellari {

class DeviceAuth {
 public:
  DeviceAuth() = default;
  DeviceAuth(const DeviceAuth&) = delete;
  DeviceAuth& operator=(const DeviceAuth&) = delete;

  // The entry of every caller. With `onlyCheck`, gives whether a remembered
  // success for `uid` is still valid and never prompts. Otherwise gives true
  // without a prompt when `useCache` and a success is remembered; else
  // prompts, remembers a success for `expiredSeconds` (nothing when it is 0
  // or less) and gives the prompt's result. Calls for one account that
  // arrive while its prompt is up wait for that same prompt. Fails only when
  // the settings store fails.
  Task<bool> checkAuthWithCache(std::int64_t expiredSeconds, bool onlyCheck, std::string uid,
                                bool useCache);

  // One prompt, nothing remembered: false when the device has no owner
  // authentication, the user cancels or fails, or the platform reports an
  // error.
  Task<bool> checkAuth();
  // True when the host offers device-owner authentication.
  Task<bool> checkSupport();
  // True while the success remembered for `uid` has not run out.
  Task<bool> isAuthedInCache(std::string uid);
  // Remembers a success for `uid` until now + expiredSeconds; does nothing
  // when expiredSeconds is 0 or less.
  Task<void> setAuthCache(std::string uid, std::int64_t expiredSeconds);

  // The settings key of the account's remembered success.
  static std::string cacheKey(const std::string& uid);
  // Milliseconds since the epoch, as the cache entries store them.
  static std::int64_t nowMillis();

 private:
  Task<bool> promptShared(std::string uid, std::int64_t expiredSeconds);

  std::map<std::string, std::shared_ptr<SharedPending<bool>>> prompts_;
};

// The one instance of the process.
DeviceAuth& deviceAuth();

}  // namespace vellari
