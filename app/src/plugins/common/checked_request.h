// Requests whose status the provider client checks itself.
#pragma once

#include "net/http_client.h"

#include <set>

namespace vellari {

// Sends `request` through `client` accepting every status, then: a reply
// without a status counts as 500; a status of 400 or more that is not in
// `allowedStatusCodes` raises the HTTP client's HttpError (kind status)
// carrying the reply and its status; any other reply is returned, so the
// caller tests the statuses it allowed (a 302 is returned as well).
Task<HttpResponse> checkedRequest(HttpClient& client, HttpRequest request, std::set<int> allowedStatusCodes = {});

}  // namespace vellari
