/*
 * Plans faults by request number and plays them from an interceptor that sits in front of the
 * provider HTTP clients. The interceptor numbers a request by logging it, looks up a fault under
 * that number and otherwise passes the request down the chain. The planning methods and the
 * interceptor share one state under its mutex. The constructor installs the interceptor and the
 * destructor puts the earlier one back.
 */
#include "support/provider_http_faults.h"

#include "plugins/common/provider_http.h"

namespace vellari::test {

ProviderHttpFaults::ProviderHttpFaults() : state_(std::make_shared<State>()) {
  // The interceptor holds the state weakly: once this object is gone, the lock below fails and a
  // request simply goes through.
  std::weak_ptr<State> weak = state_;
  auto intercept = [weak](HttpRequest request, HttpChain chain) -> Task<HttpResponse> {
    std::optional<Fault> fault;
    if (auto state = weak.lock()) {
      std::lock_guard lock(state->mu);
      state->requests.push_back(request.method + " " + request.url);
      // The request is already logged here, so the size is its own number, counted from 1. The
      // fault is copied out because the mutex is released before anything is awaited.
      auto it = state->faults.find(state->requests.size());
      if (it != state->faults.end()) fault = it->second;
    }
    if (!fault) co_return co_await chain.proceed(std::move(request));
    switch (fault->kind) {
      case Fault::Kind::fail:
        throw HttpError(HttpErrorKind::connect, request.method, request.url, "connection refused");
      case Fault::Kind::drop: {
        // Copied first, since the request is moved into the chain and the error below still needs
        // both.
        std::string method = request.method;
        std::string url = request.url;
        // A real HttpError ends in the same dropped connection as a reply would; other exceptions
        // pass through.
        try {
          co_await chain.proceed(std::move(request));
        } catch (const HttpError&) {
        }
        throw HttpError(HttpErrorKind::other, method, url, "connection dropped");
      }
      case Fault::Kind::status: {
        HttpResponse response;
        response.statusCode = fault->status;
        response.body = fault->body;
        response.url = request.url;
        // Without a check of its own the request gets isSuccessStatus. A refused status is thrown
        // with the response inside the error.
        StatusCheck accepts = request.validateStatus ? request.validateStatus : StatusCheck(isSuccessStatus);
        if (!accepts(response.statusCode))
          throw HttpError(HttpErrorKind::status, request.method, request.url, {}, std::move(response));
        co_return response;
      }
      case Fault::Kind::cut: {
        HttpResponse response = co_await chain.proceed(std::move(request));
        if (response.body.size() > fault->keep) response.body.resize(fault->keep);
        response.data.reset();
        co_return response;
      }
    }
    co_return co_await chain.proceed(std::move(request));
  };
  previous_ = setProviderHttpInterceptor(makeInterceptor(intercept));
}

// Objects that overlap must be destroyed in reverse order, as each restores the interceptor it
// found.
ProviderHttpFaults::~ProviderHttpFaults() { setProviderHttpInterceptor(std::move(previous_)); }

void ProviderHttpFaults::failNth(std::size_t n) {
  std::lock_guard lock(state_->mu);
  // n counts from the next request: after 3 requests, failNth(1) plans number 4. A later plan for
  // the same number replaces the earlier one.
  state_->faults[state_->requests.size() + n] = Fault{Fault::Kind::fail};
}

void ProviderHttpFaults::dropConnectionAt(std::size_t n) {
  std::lock_guard lock(state_->mu);
  state_->faults[state_->requests.size() + n] = Fault{Fault::Kind::drop};
}

void ProviderHttpFaults::answerStatus(std::size_t n, int status, std::string body) {
  std::lock_guard lock(state_->mu);
  state_->faults[state_->requests.size() + n] = Fault{Fault::Kind::status, status, std::move(body)};
}

void ProviderHttpFaults::cutBody(std::size_t n, std::size_t keep) {
  std::lock_guard lock(state_->mu);
  state_->faults[state_->requests.size() + n] = Fault{Fault::Kind::cut, 0, {}, keep};
}

std::vector<std::string> ProviderHttpFaults::requests() const {
  std::lock_guard lock(state_->mu);
  return state_->requests;
}

}  // namespace vellari::test
