// The V4 request signature (HMAC-SHA256 over a canonical request) in its
// variants: Amazon S3 and the S3-compatible stores, and the HXS store, which
// uses the same algorithm under other names and signs fewer headers. A
// variant is one V4Profile row; the functions are pure and never fail on a
// secret's value, and no text they raise contains a secret.
#pragma once

#include "net/http_types.h"
#include "plugins/signing/canonical.h"
#include "utils/bytes.h"

#include <string>
#include <string_view>

namespace vellari::signing {

struct V4Profile {
  // First line of the string to sign and scheme of the authorization value.
  std::string_view algorithm;
  // Put before the secret for the first HMAC of the signing key.
  std::string_view keyPrefix;
  // Third and fourth element of the credential scope.
  std::string_view service;
  std::string_view terminator;
  // True: every header of the request is signed. False: only host,
  // content-type and the headers whose name begins with `ownHeaderPrefix`;
  // the others (content-length, content-md5) are sent but not signed.
  bool signsEveryHeader;
  std::string_view ownHeaderPrefix;
};

inline constexpr V4Profile kS3V4Profile{"AWS4-HMAC-SHA256", "AWS4", "s3", "aws4_request", true,
                                        "x-amz-"};
inline constexpr V4Profile kHxsV4Profile{"HXS4-HMAC-SHA256", "", "hxs", "request", false,
                                         "x-hxs-"};

struct V4Credentials {
  std::string accessKeyId;
  std::string accessKeySecret;
  // The region of the credential scope ("auto" for the stores without one).
  std::string region;
};

// Lower-case hexadecimal SHA-256 of a body: the payload hash that the request
// carries and signs (no bytes for a request without a body).
std::string payloadHashHex(ByteView body);

// The signed headers: the distinct lower-cased names that the profile signs,
// sorted, joined with ";".
std::string buildV4SignedHeaders(const V4Profile& profile, const HttpHeaders& headers);

// The canonical request: upper-case method, canonical path (percent-encoded
// as sent), canonical query, canonical headers (lower-cased names, values
// with runs of white space made one blank and trimmed, a later header of the
// same name replacing an earlier one, sorted), a blank line, the signed
// headers and the payload hash, joined by "\n".
std::string buildV4CanonicalRequest(const V4Profile& profile, const HttpHeaders& headers,
                                    std::string_view method, std::string_view payloadHash,
                                    const QueryPairs& query, std::string_view canonicalPath);

// The authorization header's value for a request whose time stamp header
// holds `amzDate` ("YYYYMMDDTHHMMSSZ", see formatAmzDateTime). Throws
// std::invalid_argument when amzDate is not of that form.
std::string buildV4Authorization(const V4Profile& profile, const V4Credentials& credentials,
                                 std::string_view amzDate, const HttpHeaders& headers,
                                 std::string_view method, std::string_view payloadHash,
                                 const QueryPairs& query, std::string_view canonicalPath);

}  // namespace vellari::signing
