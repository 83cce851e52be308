// What a provider's reply means, decided in one place per client family, and
// the one helper that tries a failed request again when that is safe: a few
// more times, after growing waits with a random part, honouring the
// provider's Retry-After (as rclone's pacer does).
#pragma once

#include "net/http_client.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vellari {

// The reading of one reply.
enum class ReplyClass {
  ok,            // the request did what it asked
  missing,       // the object or path is not there
  unauthorized,  // the credentials are refused
  retryable,     // the provider is busy or broke the request: it may pass later
  failed,        // any other refusal
};

// One exception of a provider to the common reading: `status` means `kind`,
// when `bodyHas` is empty or the reply body contains it.
struct ReplyRule {
  int status = 0;
  ReplyClass kind = ReplyClass::failed;
  std::string bodyHas;
};
using ReplyRules = std::vector<ReplyRule>;

// The common reading: below 400 ok, 404 missing, 401 unauthorized, 429 and
// 503 retryable, anything else failed; the first rule that matches the
// reply wins over it. A reply without a status counts as 500.
ReplyClass classifyReply(const HttpResponse& response, const ReplyRules& rules);

// Whether repeating `request` cannot change what it does. Unless the
// request says so itself (markRepeatable), a read, a delete and a write of a
// whole body to a fixed address (GET, HEAD, PUT, DELETE, PROPFIND, MKCOL) are,
// anything else (POST, PATCH, MOVE) is not.
bool isRepeatable(const HttpRequest& request);
// Marks `request` as safe (or unsafe) to repeat, whatever its method.
void markRepeatable(HttpRequest& request, bool repeatable);

// The wait before the repeat after `attempt` failed tries (1 for the first
// repeat): the reply's Retry-After in seconds when it gives one, else the
// settings' first wait doubled per earlier repeat plus a random part of up
// to half of it; never longer than the settings' longest wait.
std::chrono::milliseconds retryWait(int attempt, const HttpResponse* reply);

// Whether a repeat may start after `spent` on the request so far, before
// `wait`, when a try may take as long as the last one (`lastTry`): all of it
// within the settings' retryBudget.
bool repeatFitsBudget(std::chrono::steady_clock::duration spent, std::chrono::milliseconds wait,
                      std::chrono::steady_clock::duration lastTry);

// True when `request` is a repeat that pacedSend sent (it marks them in
// HttpRequest::extra for the interceptors).
bool isRepeatAttempt(const HttpRequest& request);

// Sends `request` through `client` accepting every status and returns the
// reply. When the request is repeatable, a reply that `classify` calls
// retryable, or a transfer that broke on the way (HttpError::transient), is
// sent again after retryWait, up to the settings' number of repeats and while
// repeatFitsBudget; the last reply is returned (or the last HttpError
// raised). Waits run on the
// app loop's timers. Nothing else is repeated: a refusal, a local fault, a
// request that is not repeatable.
Task<HttpResponse> pacedSend(HttpClient& client, HttpRequest request,
                             std::function<ReplyClass(const HttpResponse&)> classify);

}  // namespace vellari
