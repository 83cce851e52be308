/*
 * Builds the text and the fallback values of HttpError. The constructor composes the what() text
 * once from the kind, method, redacted address, reason and status, so a later setMessage changes
 * message() alone. The reply sits behind a shared pointer, which copies of the exception share.
 */
#include "net/http_error.h"

#include "net/http_url.h"

#include <algorithm>
#include <cctype>

namespace vellari {
namespace {

std::string describe(HttpErrorKind kind, std::string_view method, const std::string& redacted,
                     std::string_view reason, int status) {
  std::string text = "HTTP ";
  // A method with other characters, such as a blank or a line break, is replaced as a whole, so it
  // cannot alter the shape of a log line.
  bool tokenMethod = !method.empty() && std::all_of(method.begin(), method.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '_' || c == '.';
  });
  text += tokenMethod ? method : std::string_view("<invalid method>");
  text += ' ';
  text += redacted;
  text += " failed: ";
  text += httpErrorKindName(kind);
  if (status != 0) text += " " + std::to_string(status);
  if (!reason.empty()) {
    text += " (";
    text += reason;
    text += ')';
  }
  return text;
}

// headers() returns a reference, so without a reply it needs an object that outlives the call.
const HttpHeaders& noHeaders() {
  static const HttpHeaders empty;
  return empty;
}

const std::string& noBody() {
  static const std::string empty;
  return empty;
}

}  // namespace

const char* httpErrorKindName(HttpErrorKind kind) {
  switch (kind) {
    case HttpErrorKind::connect: return "connection failed";
    case HttpErrorKind::timeout: return "timed out";
    case HttpErrorKind::status: return "status";
    case HttpErrorKind::cancelled: return "cancelled";
    case HttpErrorKind::other: return "error";
  }
  return "error";
}

HttpError::HttpError(HttpErrorKind kind, std::string_view method, std::string_view url,
                     std::string_view reason, std::optional<HttpResponse> response)
    : std::runtime_error(describe(kind, method, redactUrl(url), reason,
                                  response ? response->statusCode : 0)),
      kind_(kind),
      method_(method),
      redactedUrl_(redactUrl(url)),
      message_(reason.empty() ? std::string(httpErrorKindName(kind)) : std::string(reason)) {
  // The base class has already read the status from response, so it can be moved from now. A 404
  // without a reason then gets the message "status 404".
  if (response) response_ = std::make_shared<const HttpResponse>(std::move(*response));
  if (kind == HttpErrorKind::status && response_ && reason.empty()) {
    message_ = "status " + std::to_string(response_->statusCode);
  }
}

const HttpHeaders& HttpError::headers() const {
  return response_ ? response_->headers : noHeaders();
}

const std::string& HttpError::body() const { return response_ ? response_->body : noBody(); }

}  // namespace vellari
