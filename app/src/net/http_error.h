// The HTTP client's failure: what went wrong, for which request, and the reply
// when there was one.
#pragma once

#include "net/http_types.h"

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vellari {

enum class HttpErrorKind {
  connect,    // no connection (refused, unresolved host, TLS handshake)
  timeout,    // connect, receive or total time-out
  status,     // a reply whose status the request does not accept
  cancelled,  // cancelled through the request's token or the awaiting coroutine
  other,      // anything else: a bad request, a broken transfer, a local file
};

const char* httpErrorKindName(HttpErrorKind kind);

// Raised by HttpClient::send. Its text form (`what`, `toString`) names only the
// method, the address as scheme://host:port/path, the kind and the status, so
// it is safe to log: it never holds the query, a header value, a user-info
// part, the body or `message`.
class HttpError : public std::runtime_error {
 public:
  // `url` may be the full request address; only its redacted form is kept in
  // the text. `reason` is a fixed description of the failure (never request
  // data); `message` is free text for callers (it stays out of the text form).
  HttpError(HttpErrorKind kind, std::string_view method, std::string_view url,
            std::string_view reason = {}, std::optional<HttpResponse> response = std::nullopt);

  HttpErrorKind kind() const { return kind_; }
  // The reply's status, 0 when there is no reply.
  int statusCode() const { return response_ ? response_->statusCode : 0; }
  const HttpResponse* response() const { return response_.get(); }
  // The reply's headers and body, empty when there is no reply.
  const HttpHeaders& headers() const;
  const std::string& body() const;

  const std::string& method() const { return method_; }
  // scheme://host:port/path of the request.
  const std::string& redactedUrl() const { return redactedUrl_; }

  // A message for callers: `reason` unless an interceptor set another.
  const std::string& message() const { return message_; }
  void setMessage(std::string message) { message_ = std::move(message); }
  // A value that interceptors attach (for example a service's error code).
  const std::optional<Json>& value() const { return value_; }
  void setValue(std::optional<Json> value) { value_ = std::move(value); }

  // True when the exchange broke on the way (no connection, a reset or
  // dropped connection, a body cut short, a time-out) rather than on a local
  // fault or a refusal: trying the same request again may succeed.
  bool transient() const { return transient_; }
  void setTransient(bool transient) { transient_ = transient; }

  std::string toString() const { return what(); }

 private:
  HttpErrorKind kind_;
  std::string method_;
  std::string redactedUrl_;
  std::string message_;
  std::optional<Json> value_;
  bool transient_ = false;
  std::shared_ptr<const HttpResponse> response_;
};

}  // namespace vellari
