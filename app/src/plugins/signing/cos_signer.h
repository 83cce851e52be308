// The COS request signature: the "q-sign" authorization, HMAC-SHA1 over the
// HttpString of the request. Pure; no text it raises contains a secret.
#pragma once

#include "net/http_types.h"
#include "plugins/signing/canonical.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vellari::signing {

struct CosCredentials {
  std::string secretId;
  std::string secretKey;
};

// One side of the HttpString: every (name, value) pair as (strictly encoded
// lower-cased name, strictly encoded value), a later pair with the same
// encoded name replacing an earlier one, sorted by name. keyList is the names
// joined with ";", joined the pairs "name=value" joined with "&"; both are
// empty for no pairs.
struct CosCanonicalPairs {
  std::string keyList;
  std::string joined;
};
CosCanonicalPairs buildCosCanonicalPairs(const std::vector<std::pair<std::string, std::string>>& pairs);

// "start;end" in whole seconds since the epoch, end = start + expiresInSeconds.
std::string buildCosKeyTime(std::chrono::system_clock::time_point start,
                            std::int64_t expiresInSeconds);

// Lower-case method, the sign path ("/" and the key, not encoded), the
// joined query parameters, the joined headers (values trimmed), each followed
// by "\n".
std::string buildCosHttpString(const HttpHeaders& headers, std::string_view method,
                               const QueryPairs& query, std::string_view signPath);

// The Authorization value, valid from `time` for `expiresInSeconds`; every
// header given and every query parameter is signed.
std::string buildCosAuthorization(const CosCredentials& credentials, const HttpHeaders& headers,
                                  std::string_view method,
                                  std::chrono::system_clock::time_point time,
                                  const QueryPairs& query, std::string_view signPath,
                                  std::int64_t expiresInSeconds);

}  // namespace vellari::signing
