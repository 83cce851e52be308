/*
 * The constructor puts an interceptor before the provider HTTP clients and a wait hook in the
 * settings, and the destructor restores the former interceptor and clears the hook. For each
 * request the interceptor logs it under the State mutex, picks at most one fault by number, repeat
 * or chance, and acts it out after releasing the lock. The planting methods write to the same
 * State, so faults can be added between requests. Both lambdas hold the State weakly: once the
 * object is gone, requests pass through unchanged.
 */
#include "support/channels/provider_http_faults.h"

#include "plugins/common/pacer.h"
#include "plugins/common/provider_http.h"
#include "support/test_env.h"

namespace vellari::test {

namespace {

HttpError brokenTransfer(const HttpRequest& request, const char* reason) {
  HttpError error(HttpErrorKind::other, request.method, request.url, reason);
  error.setTransient(true);
  return error;
}

// The request's address with its scheme, host and port replaced.
std::string rerouted(const std::string& url, const std::string& origin) {
  // The search for the path starts 3 past the scheme's end, or the slashes of "://" would be taken
  // for it. An address with no path, query or fragment becomes the bare origin.
  auto scheme = url.find("://");
  if (origin.empty() || scheme == std::string::npos) return url;
  auto rest = url.find_first_of("/?#", scheme + 3);
  return origin + (rest == std::string::npos ? std::string() : url.substr(rest));
}

// Draws from the engine in State, so the caller must hold its mutex. The same seed and order of
// requests give the same faults.
std::optional<ProviderHttpFaults::Fault> randomFault(std::mt19937_64& random) {
  switch (random() % 4) {
    case 0: return ProviderHttpFaults::Fault{ProviderHttpFaults::Fault::Kind::status, 503, "busy"};
    case 1: return ProviderHttpFaults::Fault{ProviderHttpFaults::Fault::Kind::status, 429, "slow down"};
    case 2: return ProviderHttpFaults::Fault{ProviderHttpFaults::Fault::Kind::drop};
    default: return ProviderHttpFaults::Fault{ProviderHttpFaults::Fault::Kind::truncate};
  }
}

// From the start, so that plain tests (without AppTest) get it too.
const bool registered = [] {
  addSingletonReset(&useTestPacing);
  useTestPacing();
  return true;
}();

}  // namespace

void useTestPacing() {
  // Starts from default settings, not the current ones, so nothing an earlier test changed carries
  // over, an onRetryWait hook included.
  ProviderHttpSettings settings;
  settings.waitBeforeRetry = false;
  setProviderHttpSettings(std::move(settings));
}

std::size_t ProviderHttpFaults::everyTry() {
  // Read from the current settings: 3 retries give 4 requests, and a negative count is taken as
  // none.
  return 1 + static_cast<std::size_t>(std::max(0, providerHttpSettings().retries));
}

ProviderHttpFaults::ProviderHttpFaults() : state_(std::make_shared<State>()) {
  std::weak_ptr<State> weak = state_;
  auto intercept = [weak](HttpRequest request, HttpChain chain) -> Task<HttpResponse> {
    std::optional<Fault> fault;
    if (auto state = weak.lock()) {
      std::lock_guard lock(state->mu);
      // The condition is dropped at its first match, so this request and those after it go to the
      // origin. It runs with the mutex held and must not call methods of this object that lock it.
      if (state->rerouteWhen && state->rerouteWhen(request.method + " " + request.url)) state->rerouteWhen = nullptr;
      if (!state->rerouteWhen) request.url = rerouted(request.url, state->origin);
      // The log shows the address after rerouting, whereas the condition saw the original. Its new
      // size is this request's number.
      state->requests.push_back(request.method + " " + request.url);
      const bool repeat = isRepeatAttempt(request);
      // A first try ends the lasting fault of the request before it, which keeps that fault from
      // spreading to unrelated requests.
      if (!repeat) state->lasting.reset();
      auto it = state->faults.find(state->requests.size());
      // A lasting fault comes before a planted one, and a planted one before chance. A fault
      // planted on a number that such a repeat takes up is therefore passed over.
      if (repeat && state->lasting) {
        fault = state->lasting;
      } else if (it != state->faults.end()) {
        fault = it->second;
        if (fault->everyTry) state->lasting = fault;
      } else if (state->oneIn > 0 && state->random() % state->oneIn == 0) {
        fault = randomFault(state->random);
        ++state->randomFaults;
      }
    }
    // The mutex is free by now; held across the co_await, it would block other requests and the
    // planting methods.
    if (!fault) co_return co_await chain.proceed(std::move(request));
    switch (fault->kind) {
      case Fault::Kind::fail: {
        HttpError refused(HttpErrorKind::connect, request.method, request.url, "connection refused");
        refused.setTransient(true);
        throw refused;
      }
      case Fault::Kind::drop:
      case Fault::Kind::truncate: {
        // The server sees the request; its reply never arrives whole.
        HttpRequest sent = request;
        // The outcome of the real send is dropped, even an HttpError, so the caller meets the
        // planted error either way. A copy is sent because the error below still needs the
        // request's method and address.
        try {
          co_await chain.proceed(std::move(sent));
        } catch (const HttpError&) {
        }
        throw brokenTransfer(request, fault->kind == Fault::Kind::drop
                                          ? "connection dropped"
                                          : "transfer closed with outstanding read data remaining");
      }
      case Fault::Kind::status: {
        HttpResponse response;
        response.statusCode = fault->status;
        response.body = fault->body;
        response.headers = fault->headers;
        response.url = request.url;
        // A request whose own check accepts the status gets the planted reply as a normal result;
        // otherwise it is thrown with the reply attached.
        StatusCheck accepts = request.validateStatus ? request.validateStatus : StatusCheck(isSuccessStatus);
        if (!accepts(response.statusCode))
          throw HttpError(HttpErrorKind::status, request.method, request.url, {}, std::move(response));
        co_return response;
      }
      case Fault::Kind::cut: {
        HttpResponse response = co_await chain.proceed(std::move(request));
        if (response.body.size() > fault->keep) response.body.resize(fault->keep);
        // Reset so that nothing from the whole reply stays beside the shortened body.
        response.data.reset();
        co_return response;
      }

    }
    co_return co_await chain.proceed(std::move(request));
  };
  previous_ = setProviderHttpInterceptor(makeInterceptor(intercept));
  // Changes a copy of the current settings, so limits a test has already set stay in force.
  ProviderHttpSettings settings = providerHttpSettings();
  settings.onRetryWait = [weak](std::chrono::milliseconds wait) {
    if (auto state = weak.lock()) {
      std::lock_guard lock(state->mu);
      state->waits.push_back(wait);
    }
  };
  setProviderHttpSettings(std::move(settings));
}

ProviderHttpFaults::~ProviderHttpFaults() {
  // Objects that overlap must end in reverse order of creation, or an interceptor of an ended one
  // is put back.
  setProviderHttpInterceptor(std::move(previous_));
  ProviderHttpSettings settings = providerHttpSettings();
  settings.onRetryWait = nullptr;
  setProviderHttpSettings(std::move(settings));
}

void ProviderHttpFaults::plant(std::size_t n, std::size_t times, const Fault& fault) {
  std::lock_guard lock(state_->mu);
  // Numbers count on from the requests already seen: after 5 requests, n 2 and times 3 plant
  // faults at 7, 8 and 9. n starts at 1, and a later fault on the same number replaces the earlier
  // one.
  for (std::size_t i = 0; i < times; ++i) state_->faults[state_->requests.size() + n + i] = fault;
}

void ProviderHttpFaults::failNth(std::size_t n, std::size_t times) { plant(n, times, Fault{Fault::Kind::fail}); }

void ProviderHttpFaults::dropConnectionAt(std::size_t n, std::size_t times) {
  plant(n, times, Fault{Fault::Kind::drop});
}

void ProviderHttpFaults::answerStatus(std::size_t n, int status, std::string body, std::size_t times,
                                      HttpHeaders headers) {
  // The values follow the field order of Fault, so the 0 fills keep, which only cut reads.
  plant(n, times, Fault{Fault::Kind::status, status, std::move(body), 0, std::move(headers)});
}

void ProviderHttpFaults::answerStatusEveryTry(std::size_t n, int status, std::string body) {
  Fault fault{Fault::Kind::status, status, std::move(body)};
  // Planted on one number only; the interceptor carries it over to the repeats, however many the
  // pacer sends.
  fault.everyTry = true;
  plant(n, 1, fault);
}

void ProviderHttpFaults::cutBody(std::size_t n, std::size_t keep) {
  plant(n, 1, Fault{Fault::Kind::cut, 0, {}, keep});
}

void ProviderHttpFaults::truncateBody(std::size_t n, std::size_t times) {
  plant(n, times, Fault{Fault::Kind::truncate});
}

void ProviderHttpFaults::failRandomly(std::size_t oneIn, std::uint64_t seed) {
  std::lock_guard lock(state_->mu);
  state_->oneIn = oneIn;
  // Seeding restarts the sequence, but the count of random faults runs on.
  state_->random.seed(seed);
}

std::size_t ProviderHttpFaults::randomFaults() const {
  std::lock_guard lock(state_->mu);
  return state_->randomFaults;
}

void ProviderHttpFaults::rerouteTo(std::string origin) {
  std::lock_guard lock(state_->mu);
  // Must be cleared, because the interceptor does not reroute while a condition is waiting.
  state_->rerouteWhen = nullptr;
  state_->origin = std::move(origin);
}

void ProviderHttpFaults::rerouteWhen(std::function<bool(const std::string& request)> when, std::string origin) {
  std::lock_guard lock(state_->mu);
  state_->rerouteWhen = std::move(when);
  // Without a condition the origin is emptied too, or every request would be rerouted at once.
  state_->origin = state_->rerouteWhen ? std::move(origin) : std::string();
}

std::vector<std::string> ProviderHttpFaults::requests() const {
  std::lock_guard lock(state_->mu);
  return state_->requests;
}

std::vector<std::chrono::milliseconds> ProviderHttpFaults::retryWaits() const {
  std::lock_guard lock(state_->mu);
  return state_->waits;
}

}  // namespace vellari::test
