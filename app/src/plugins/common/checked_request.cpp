/*
 * Sends a request with the client's own status check switched off and applies the rule of
 * checkReply instead. Redirects pass that rule, so a download needs ensureNotRedirect on the
 * returned reply as well.
 */
#include "plugins/common/checked_request.h"

namespace vellari {

Task<HttpResponse> checkedRequest(HttpClient& client, HttpRequest request, std::set<int> allowedStatusCodes) {
  request.acceptAnyStatus();
  // Method and URL are copied because the request is moved into send, and an error raised later
  // still has to name them.
  std::string method = request.method;
  std::string url = request.url;
  HttpResponse response = co_await client.send(std::move(request));
  co_return checkReply(std::move(response), method, url, allowedStatusCodes);
}

HttpResponse checkReply(HttpResponse response, std::string_view method, std::string_view url,
                        const std::set<int>& allowedStatusCodes) {
  // Done before the comparison, so a reply without a status fails like a server error unless the
  // caller allowed 500.
  if (response.statusCode <= 0) response.statusCode = 500;
  if (response.statusCode >= 400 && !allowedStatusCodes.count(response.statusCode)) {
    // The text form of the error keeps only scheme, host, port and path.
    std::string at = response.url.empty() ? std::string(url) : response.url;
    throw HttpError(HttpErrorKind::status, method, at, {}, std::move(response));
  }
  return response;
}

void ensureNotRedirect(const HttpResponse& response, std::string_view method, std::string_view url) {
  if (response.statusCode < 300 || response.statusCode >= 400) return;
  // The reply's own URL is preferred, as it can differ from the requested one.
  throw HttpError(HttpErrorKind::status, method, response.url.empty() ? url : std::string_view(response.url),
                  "redirect not followed", response);
}

}  // namespace vellari
