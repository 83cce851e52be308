// The one place where every provider client gets its HTTP client, so that a
// test can put faults below any provider (a failed or dropped request, a
// refusal, a cut body) without a fake server per provider, and the limits
// that end a silent request and pace the repeats of a failed one.
#pragma once

#include "net/http_client.h"

#include <chrono>
#include <functional>
#include <memory>

namespace vellari {

// The limits of every provider request. A storage target that stops
// answering must end the request (and with it the run) instead of holding
// every later run; a transfer that keeps moving is never cut, however long
// it takes.
struct ProviderHttpSettings {
  // Longest wait for the connection.
  std::chrono::milliseconds connectTimeout{std::chrono::seconds(30)};
  // Longest time in which no byte is sent or received.
  std::chrono::milliseconds idleTimeout{std::chrono::seconds(60)};
  // How often a failed request that is safe to repeat is tried again.
  int retries = 3;
  // The wait before the first repeat; each later wait doubles it, and a
  // random part of up to half of it is added so that clients do not retry
  // in step.
  std::chrono::milliseconds firstRetryWait{std::chrono::seconds(1)};
  // The longest wait, also for a reply's Retry-After.
  std::chrono::milliseconds longestRetryWait{std::chrono::seconds(60)};
  // A repeat starts only when it would end, as long as the last try took,
  // within this time from the first try: a silent target (each try ends
  // with the 60 s idle limit) ends its request, and with it the run, in
  // about a minute instead of four.
  std::chrono::milliseconds retryBudget{std::chrono::seconds(90)};
  // False: repeats follow at once (tests); `onRetryWait` still sees the wait
  // that would have been kept.
  bool waitBeforeRetry = true;
  // Called with each wait before a repeat (tests watch the pacing here).
  std::function<void(std::chrono::milliseconds)> onRetryWait;
};

// The settings in force; the defaults above unless a test changed them.
// App loop only.
const ProviderHttpSettings& providerHttpSettings();
// Replaces the settings for clients and requests from now on; returns the
// earlier ones. For tests; app loop only.
ProviderHttpSettings setProviderHttpSettings(ProviderHttpSettings settings);

// A new HTTP client with no base address, the ordinary 2xx status check and
// the settings' connect and idle time-outs. When a test has installed an
// interceptor, it is the client's first link and sees every request the
// provider sends (the providers sign a request before they send it, so the
// interceptor sees it whole). App loop only.
std::unique_ptr<HttpClient> makeProviderHttpClient();

// Installs `interceptor` into every provider HTTP client made from now on;
// nullptr removes it. Returns the earlier one. For tests; app loop only.
std::shared_ptr<HttpInterceptor> setProviderHttpInterceptor(std::shared_ptr<HttpInterceptor> interceptor);

}  // namespace vellari
