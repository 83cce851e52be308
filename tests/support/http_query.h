// Reading the query of a request that a stand-in received.
#pragma once

#include "support/loopback_http_server.h"

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vellari::test {

// "%XX" sequences decoded; anything else kept as it is.
std::string percentDecode(std::string_view text);
// The query's pairs as sent (still encoded); a bare key has an empty value.
std::vector<std::pair<std::string, std::string>> rawQuery(const std::string& query);
// The request's query, names and values percent-decoded; of a repeated name
// the last value.
std::map<std::string, std::string> decodedQuery(const LoopbackRequest& request);

}  // namespace vellari::test
