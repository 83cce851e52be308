/*
 * Takes each request through a chain of interceptors and then a transport loop that follows
 * redirects, checks the status and decodes the body. HttpClient::send fills in the client's
 * defaults, copies the interceptor list into a shared state and starts runChain at index 0. Each
 * step hands its interceptor an HttpChain pointing one further, and the index past the last one
 * leads to transport. HttpChain::proceed goes on from its own index, while resend starts again at
 * 0 with the depth raised by one. Redirect hops happen inside transport, so interceptors see only
 * the final outcome.
 */
#include "net/http_client.h"

#include "net/curl_transfer.h"
#include "net/http_url.h"
#include "utils/json_text.h"
#include "utils/text.h"

#include <algorithm>
#include <cctype>

// gcc 12 reports asio's coroutine frame allocator as mismatched once it
// inlines one coroutine into another; the frames are allocated and freed by
// the same awaitable_frame_base operators.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vellari {

namespace detail {
struct HttpChainState {
  // Filled by send before the first step and const from then on, so tasks can share it.
  std::vector<std::shared_ptr<HttpInterceptor>> interceptors;
};
}  // namespace detail

namespace {

constexpr int kMaxResendDepth = 8;

bool isFollowedRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool followsRedirects(const std::string& method) { return method == "GET" || method == "HEAD"; }

bool isBlank(const std::string& s) { return trimAscii(s).empty(); }

void decodeJson(HttpResponse& response) {
  if (response.savedTo) return;
  if (isBlank(response.body)) {
    response.data = nullptr;
    return;
  }
  // A body that is not JSON (or nests deeper than the app reads) is handed
  // over as text, so that interceptors and callers decide what it means.
  try {
    response.data = parseJsonText(response.body);
  } catch (const Json::exception&) {
    response.data = Json(response.body);
  }
}

// Redirects, the status check and the body decoding around single exchanges.
Task<HttpResponse> transport(HttpRequest request) {
  // The client's options may leave the check unset too, and calling an empty std::function throws.
  StatusCheck validate = request.validateStatus ? request.validateStatus : StatusCheck(isSuccessStatus);
  // The query is joined on once; a redirect target later replaces the whole address, so its hop
  // does not get these parameters again.
  std::string url = appendQuery(request.url, request.query);
  std::string method = request.method;
  HttpHeaders headers = request.headers;
  auto origin = urlOrigin(url);
  bool leftOrigin = false;
  // With only GET and HEAD followed, no hop has to change the method or drop a body, not even for
  // 303.
  bool follow = request.followRedirects && followsRedirects(method);

  for (int hop = 0;; ++hop) {
    detail::TransferRequest t;
    t.method = method;
    t.url = url;
    t.headers = headers;
    t.body = request.body;
    t.connectTimeout = request.connectTimeout.value_or(std::chrono::milliseconds(0));
    t.receiveTimeout = request.receiveTimeout.value_or(std::chrono::milliseconds(0));
    t.totalTimeout = request.totalTimeout.value_or(std::chrono::milliseconds(0));
    t.saveTo = request.saveTo;
    t.bodyInto = request.bodyInto;
    t.bodySink = request.bodySink;
    // Decides from the status alone, before the reply is complete. With the default check 200
    // gives true and 404 false; while following, 302 gives false even if validate accepts it. The
    // captures are copies because the lambda moves into the transfer with t.
    t.toFile = [validate, follow](int status) {
      return !(follow && isFollowedRedirect(status)) && validate(status);
    };
    t.onProgress = request.onProgress;
    t.cancelToken = request.cancelToken;

    HttpResponse response = co_await detail::performTransfer(std::move(t));
    response.redirectCount = hop;
    auto location = response.headers.get("Location");
    // A redirect status without a Location header falls through to the status check, where the
    // default check rejects it.
    if (follow && isFollowedRedirect(response.statusCode) && location) {
      // With maxRedirects 5, hops 0 to 4 may redirect and a further redirect at hop 5 throws, so
      // at most six exchanges run.
      if (hop >= request.maxRedirects) {
        throw HttpError(HttpErrorKind::other, method, url, "too many redirects", std::move(response));
      }
      // A relative Location is resolved against the address of this hop, not the one first
      // requested.
      auto next = resolveRedirect(url, *location);
      if (!next) {
        throw HttpError(HttpErrorKind::other, method, url,
                        "redirect to an address that is not http(s)", std::move(response));
      }
      // Credentials belong to the origin they were set for; once a redirect
      // leaves it they stay behind for the rest of the chain.
      if (!leftOrigin && urlOrigin(*next) != origin) {
        leftOrigin = true;
        headers.remove("Authorization");
        headers.remove("Proxy-Authorization");
        headers.remove("Cookie");
        headers.remove("Host");
      }
      url = std::move(*next);
      continue;
    }
    if (!validate(response.statusCode)) {
      throw HttpError(HttpErrorKind::status, method, url, {}, std::move(response));
    }
    // Runs only for an accepted status, so the reply inside a status error has not been through
    // decodeJson.
    if (request.responseType == ResponseType::json) decodeJson(response);
    co_return response;
  }
}

// Client fields come first, and a name the request uses itself is left out entirely: a default
// Accept with two Accept fields in the request gives just those two. A time-out of zero counts as
// set, so it overrides the client's default.
HttpRequest withDefaults(HttpRequest request, const HttpClientOptions& options) {
  request.url = joinBaseUrl(options.baseUrl, request.url);
  if (!options.headers.empty()) {
    HttpHeaders merged;
    for (const auto& [name, value] : options.headers) {
      if (!request.headers.has(name)) merged.add(name, value);
    }
    for (const auto& [name, value] : request.headers) merged.add(name, value);
    request.headers = std::move(merged);
  }
  if (!request.connectTimeout) request.connectTimeout = options.connectTimeout;
  if (!request.receiveTimeout) request.receiveTimeout = options.receiveTimeout;
  if (!request.totalTimeout) request.totalTimeout = options.totalTimeout;
  if (!request.validateStatus) request.validateStatus = options.validateStatus;
  return request;
}

// The co_return is never reached but makes this a coroutine, so the error is raised through the
// task, as for a failed transfer, and not out of the plain call to resend.
Task<HttpResponse> failNow(HttpError error) {
  throw error;
  co_return HttpResponse{};
}

class FnInterceptor : public HttpInterceptor {
 public:
  // The callable is kept as a member because a coroutine lambda reads its captures from the
  // closure object for as long as it runs.
  explicit FnInterceptor(HttpInterceptFn fn) : fn_(std::move(fn)) {}
  Task<HttpResponse> intercept(HttpRequest request, HttpChain chain) override {
    auto response = co_await fn_(std::move(request), std::move(chain));
    co_return response;
  }

 private:
  HttpInterceptFn fn_;
};

}  // namespace

HttpChain HttpChain::make(std::shared_ptr<const detail::HttpChainState> state, std::size_t index,
                          int depth) {
  return HttpChain(std::move(state), index, depth);
}

bool isSuccessStatus(int status) { return status >= 200 && status <= 299; }

std::shared_ptr<HttpInterceptor> makeInterceptor(HttpInterceptFn fn) {
  return std::make_shared<FnInterceptor>(std::move(fn));
}

namespace {

// The chain's steps take everything by value: a task may be created now and
// awaited later, after the chain object or the client that made it is gone.
Task<HttpResponse> runChain(std::shared_ptr<const detail::HttpChainState> state, std::size_t index,
                            int depth, HttpRequest request) {
  if (index < state->interceptors.size()) {
    // This copy keeps the interceptor alive while its coroutine is suspended. With two
    // interceptors, index 0 gets a chain at 1, index 1 a chain at 2, and index 2 goes to
    // transport.
    auto interceptor = state->interceptors[index];
    HttpChain next = HttpChain::make(state, index + 1, depth);
    auto response = co_await interceptor->intercept(std::move(request), std::move(next));
    co_return response;
  }
  auto response = co_await transport(std::move(request));
  co_return response;
}

}  // namespace

Task<HttpResponse> HttpChain::proceed(HttpRequest request) const {
  // Leaves the chain object unchanged, so an interceptor may call it again and run the rest of the
  // chain anew.
  return runChain(state_, index_, depth_, std::move(request));
}

Task<HttpResponse> HttpChain::resend(HttpRequest request) const {
  // The first pass has depth 0 and each nested resend adds one, so a resend from depth 7 still
  // runs and one from depth 8 fails.
  if (depth_ >= kMaxResendDepth) {
    return failNow(HttpError(HttpErrorKind::other, request.method, request.url, "too many resends"));
  }
  return runChain(state_, 0, depth_ + 1, std::move(request));
}

HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options)) {}

HttpClient::~HttpClient() = default;

void HttpClient::addInterceptor(std::shared_ptr<HttpInterceptor> interceptor) {
  interceptors_.push_back(std::move(interceptor));
}

Task<HttpResponse> HttpClient::send(HttpRequest request) {
  auto state = std::make_shared<detail::HttpChainState>();
  state->interceptors = interceptors_;
  // This is a plain function, so the list and the options are read during the call and the task
  // needs nothing from the client afterwards. Defaults are applied only here: a request that an
  // interceptor builds for resend needs an absolute address of its own.
  return runChain(std::move(state), 0, 0, withDefaults(std::move(request), options_));
}

Task<HttpResponse> HttpClient::get(std::string url) {
  return send(HttpRequest::make("GET", std::move(url)));
}

Task<HttpResponse> HttpClient::post(std::string url, HttpBody body) {
  auto request = HttpRequest::make("POST", std::move(url));
  request.body = std::move(body);
  return send(std::move(request));
}

}  // namespace vellari
