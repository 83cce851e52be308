// Shared Key authorisation of the Azure Blob service: HMAC-SHA256 over a
// string of the request's standard headers, its x-ms- headers and its
// canonicalized resource, keyed with the Base64-decoded account key. Pure;
// no text it raises contains the key.
#pragma once

#include "net/http_types.h"
#include "plugins/signing/canonical.h"

#include <string>
#include <string_view>

namespace vellari::signing {

// The string to sign. `requestPath` is the path as sent (percent-encoded,
// the endpoint's base path and the container included); query values enter
// it unencoded. A Content-Length of "0" is signed as empty, the Date line is
// always empty (x-ms-date is signed instead).
std::string buildAzureStringToSign(const HttpHeaders& headers, std::string_view method,
                                   const QueryPairs& query, std::string_view requestPath,
                                   std::string_view accountName);

// "SharedKey <account>:<signature>". Throws std::invalid_argument when the
// account key is not standard Base64.
std::string buildAzureAuthorization(std::string_view accountName, std::string_view accountKey,
                                    const HttpHeaders& headers, std::string_view method,
                                    const QueryPairs& query, std::string_view requestPath);

}  // namespace vellari::signing
