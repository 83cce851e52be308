/*
 * Sorts replies into classes and repeats requests whose failure may pass. pacedSend is the loop:
 * it sends, lets the caller's `classify` judge the reply, asks retryWait for the pause and
 * repeatFitsBudget for permission, and sends again. Two marks travel in the request's `extra`: one
 * set beforehand to say whether repeating is allowed, the other set by the loop to number the
 * repeats.
 */
#include "plugins/common/pacer.h"

#include "plugins/common/provider_http.h"
#include "runtime/async.h"
#include "runtime/attempt.h"
#include "utils/number_text.h"
#include "utils/text.h"

#include <algorithm>
#include <random>

namespace vellari {

namespace {

constexpr const char* kRepeatableKey = "repeatable";
constexpr const char* kAttemptKey = "attempt";

ReplyClass commonReading(int status) {
  if (status < 400) return ReplyClass::ok;
  if (status == 404) return ReplyClass::missing;
  if (status == 401) return ReplyClass::unauthorized;
  if (status == 429 || status == 503) return ReplyClass::retryable;
  return ReplyClass::failed;
}

std::chrono::milliseconds jitter(std::chrono::milliseconds upTo) {
  if (upTo.count() <= 0) return std::chrono::milliseconds(0);
  static thread_local std::mt19937_64 random{std::random_device{}()};
  std::uniform_int_distribution<std::int64_t> pick(0, upTo.count());
  return std::chrono::milliseconds(pick(random));
}

// Accepts whole, non-negative seconds only. The header's date form does not parse as an integer,
// so it gives nothing and retryWait falls back to its doubling wait.
std::optional<std::int64_t> retryAfterSeconds(const HttpResponse* reply) {
  if (!reply) return std::nullopt;
  auto value = reply->headers.get("Retry-After");
  if (!value) return std::nullopt;
  auto seconds = parseInteger(trimAscii(*value));
  if (!seconds || *seconds < 0) return std::nullopt;
  return seconds;
}

Task<void> waitOnAppTimer(std::chrono::milliseconds wait) {
  AppTimer timer(co_await asio::this_coro::executor);
  timer.expires_after(wait);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

ReplyClass classifyReply(const HttpResponse& response, const ReplyRules& rules) {
  const int status = response.statusCode > 0 ? response.statusCode : 500;
  for (const auto& rule : rules) {
    if (rule.status != status) continue;
    // A rule whose text is not in the body is passed over, not treated as final, so for one status
    // the rules with a body text must stand before the one without.
    if (rule.bodyHas.empty() || response.body.find(rule.bodyHas) != std::string::npos) return rule.kind;
  }
  return commonReading(status);
}

bool isRepeatable(const HttpRequest& request) {
  auto it = request.extra.find(kRepeatableKey);
  if (it != request.extra.end() && it->is_boolean()) return it->get<bool>();
  const std::string& m = request.method;
  return m == "GET" || m == "HEAD" || m == "PUT" || m == "DELETE" || m == "PROPFIND" || m == "MKCOL";
}

void markRepeatable(HttpRequest& request, bool repeatable) {
  if (!request.extra.is_object()) request.extra = Json::object();
  request.extra[kRepeatableKey] = repeatable;
}

bool isRepeatAttempt(const HttpRequest& request) {
  auto it = request.extra.find(kAttemptKey);
  return it != request.extra.end() && it->is_number_integer() && it->get<int>() > 0;
}

std::chrono::milliseconds retryWait(int attempt, const HttpResponse* reply) {
  const auto& settings = providerHttpSettings();
  const auto longest = settings.longestRetryWait;
  if (auto seconds = retryAfterSeconds(reply)) {
    // Compared in seconds before any conversion, so a huge header value cannot overflow as
    // milliseconds. With a longest wait of 60 s, a Retry-After of 120 gives 60 s.
    if (*seconds > longest.count() / 1000) return longest;
    return std::chrono::seconds(*seconds);
  }
  auto wait = settings.firstRetryWait;
  // With a first wait of 1 s, attempts 1, 2 and 3 start from 1, 2 and 4 s, and the third then
  // lands between 4 and 6 s. Doubling stops once the longest wait is reached, so a high attempt
  // number cannot overflow.
  for (int i = 1; i < attempt && wait < longest; ++i) wait *= 2;
  wait += jitter(wait / 2);
  return std::min(wait, longest);
}

bool repeatFitsBudget(std::chrono::steady_clock::duration spent, std::chrono::milliseconds wait,
                      std::chrono::steady_clock::duration lastTry) {
  // With a budget of 90 s, a first try that hung for 60 s is not repeated, as 60 + 1 + 60 exceeds
  // it; one that failed after 5 s is, as 5 + 1 + 5 fits.
  return spent + wait + lastTry <= providerHttpSettings().retryBudget;
}

Task<HttpResponse> pacedSend(HttpClient& client, HttpRequest request,
                             std::function<ReplyClass(const HttpResponse&)> classify) {
  request.acceptAnyStatus();
  // Counts repeats, not tries: 3 allows up to four sends. A request that must not be repeated gets
  // 0 and so leaves the loop after its first result.
  const int retries = isRepeatable(request) ? std::max(0, providerHttpSettings().retries) : 0;
  const TimerClock::time_point started = TimerClock::now();
  for (int attempt = 0;; ++attempt) {
    const TimerClock::time_point tryStarted = TimerClock::now();
    std::optional<HttpResponse> reply;
    std::exception_ptr broken;
    // `request` is passed without a move because the next turn of the loop sends it again.
    auto sendOnce = [&] { return client.send(request); };
    Attempt<HttpResponse> sent = co_await vellari::attempt(sendOnce);
    if (sent.ok()) {
      HttpResponse response = std::move(sent).value();
      if (attempt >= retries || classify(response) != ReplyClass::retryable) co_return response;
      reply = std::move(response);
    } else {
      // Rethrown to look at its type. A transient HttpError with repeats left falls through to the
      // wait; other HttpErrors are thrown on, and exceptions of other types are not caught here at
      // all.
      try {
        sent.rethrow();
      } catch (const HttpError& e) {
        if (attempt >= retries || !e.transient()) throw;
      }
      broken = sent.error();
    }
    std::chrono::milliseconds wait = retryWait(attempt + 1, reply ? &*reply : nullptr);
    const TimerClock::time_point now = TimerClock::now();
    // Exactly one of `broken` and `reply` is set at this point, so the last outcome is handed on
    // as it came.
    if (!repeatFitsBudget(now - started, wait, now - tryStarted)) {
      if (broken) std::rethrow_exception(broken);
      co_return std::move(*reply);
    }
    const auto& settings = providerHttpSettings();
    if (settings.onRetryWait) settings.onRetryWait(wait);
    if (settings.waitBeforeRetry && wait.count() > 0) co_await waitOnAppTimer(wait);
    if (!request.extra.is_object()) request.extra = Json::object();
    // `attempt` counts from 0, so the first repeat carries 1 and the first try carries no mark,
    // which is what isRepeatAttempt tests.
    request.extra[kAttemptKey] = attempt + 1;
  }
}

}  // namespace vellari
