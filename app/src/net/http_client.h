// The app's HTTP client: libcurl's multi interface driven by the app loop, with
// a chain of interceptors in front of the transport.
//
// Every request runs on the executor of the awaiting coroutine's io_context
// (the app loop in the app); nothing blocks the loop. Redirects are followed
// for GET and HEAD only, and Authorization, Cookie and a caller's Host header
// are dropped once a redirect leaves the request's origin. TLS peers are
// always verified; there is no switch to turn that off.
#pragma once

#include "net/http_error.h"
#include "net/http_types.h"
#include "runtime/task.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vellari {

class HttpClient;
class HttpInterceptor;

namespace detail {
struct HttpChainState;
}

// The rest of an interceptor chain, handed to each interceptor.
class HttpChain {
 public:
  // Internal: made by the client.
  static HttpChain make(std::shared_ptr<const detail::HttpChainState> state, std::size_t index,
                        int depth);

  // Passes the request to the next interceptor, or to the transport after
  // the last one.
  Task<HttpResponse> proceed(HttpRequest request) const;
  // Sends the request again through the whole chain, from the first
  // interceptor. Nested resends are limited (HttpErrorKind::other past 8), so
  // a faulty interceptor cannot loop for ever.
  Task<HttpResponse> resend(HttpRequest request) const;

 private:
  HttpChain(std::shared_ptr<const detail::HttpChainState> state, std::size_t index, int depth)
      : state_(std::move(state)), index_(index), depth_(depth) {}
  std::shared_ptr<const detail::HttpChainState> state_;
  std::size_t index_;
  int depth_;
};

// One link of the chain. An interceptor may change the request before it
// calls `chain.proceed`, look at the reply or catch the HttpError after it,
// replace the reply, or send the request again (`proceed` once more for the
// rest of the chain, `resend` for the whole chain).
class HttpInterceptor {
 public:
  virtual ~HttpInterceptor() = default;
  virtual Task<HttpResponse> intercept(HttpRequest request, HttpChain chain) = 0;
};

using HttpInterceptFn = std::function<Task<HttpResponse>(HttpRequest, HttpChain)>;
// An interceptor from a callable; the callable lives as long as the client.
std::shared_ptr<HttpInterceptor> makeInterceptor(HttpInterceptFn fn);

struct HttpClientOptions {
  // Prefix of relative request addresses ("https://host/base" + "/path").
  std::string baseUrl;
  // Added before the request's own headers; a request header of the same
  // name wins.
  HttpHeaders headers;
  // Defaults for requests that set none; zero or unset means no limit
  // (curl's own 300 s connect limit still applies).
  std::optional<std::chrono::milliseconds> connectTimeout;
  std::optional<std::chrono::milliseconds> receiveTimeout;
  std::optional<std::chrono::milliseconds> totalTimeout;
  // Default status check; unset accepts 200 to 299.
  StatusCheck validateStatus;
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Appends an interceptor; the first added sees the request first.
  void addInterceptor(std::shared_ptr<HttpInterceptor> interceptor);
  const HttpClientOptions& options() const { return options_; }

  // Sends the request through the interceptors and the transport. The reply
  // when its status is accepted; otherwise HttpError (kind status, with the
  // reply), or HttpError of another kind for a failed transfer. The client
  // may be destroyed while requests it started are still running.
  Task<HttpResponse> send(HttpRequest request);

  Task<HttpResponse> get(std::string url);
  Task<HttpResponse> post(std::string url, HttpBody body);

 private:
  HttpClientOptions options_;
  std::vector<std::shared_ptr<HttpInterceptor>> interceptors_;
};

// The default status check: 200 to 299.
bool isSuccessStatus(int status);

}  // namespace vellari
