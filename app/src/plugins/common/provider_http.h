// The one place where every provider client gets its HTTP client, so that a
// test can put faults below any provider (a failed or dropped request, a
// refusal, a cut body) without a fake server per provider.
#pragma once

#include "net/http_client.h"

#include <memory>

namespace vellari {

// A new HTTP client with default options: no base address, no time-outs,
// the ordinary 2xx status check. When a test has installed an interceptor,
// it is the client's first link and sees every request the provider sends
// (the providers sign a request before they send it, so the interceptor sees
// it whole). App loop only.
std::unique_ptr<HttpClient> makeProviderHttpClient();

// Installs `interceptor` into every provider HTTP client made from now on;
// nullptr removes it. Returns the earlier one. For tests; app loop only.
std::shared_ptr<HttpInterceptor> setProviderHttpInterceptor(std::shared_ptr<HttpInterceptor> interceptor);

}  // namespace vellari
