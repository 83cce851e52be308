// Requests whose status the provider client checks itself.
#pragma once

#include "net/http_client.h"

#include <set>
#include <string_view>

namespace vellari {

// Sends `request` through `client` accepting every status, then applies
// checkReply.
Task<HttpResponse> checkedRequest(HttpClient& client, HttpRequest request, std::set<int> allowedStatusCodes = {});

// The status rule of a provider reply to `method` on `url`: a reply without
// a status counts as 500; a status of 400 or more that is not in
// `allowedStatusCodes` raises the HTTP client's HttpError (kind status)
// carrying the reply and its status; any other reply is returned, so the
// caller tests the statuses it allowed (a 302 is returned as well).
HttpResponse checkReply(HttpResponse response, std::string_view method, std::string_view url,
                        const std::set<int>& allowedStatusCodes);

// The reply of a download must be the file: a 3xx left over (one without a
// Location the HTTP client could follow) raises HttpError (kind status)
// carrying it, instead of handing its empty body on as the content.
void ensureNotRedirect(const HttpResponse& response, std::string_view method, std::string_view url);

}  // namespace vellari
