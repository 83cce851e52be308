// Pieces of the canonical forms that several request signatures share.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vellari::signing {

// Query parameters as sent, in order, with text values (an empty value for a
// bare name); not percent-encoded.
using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// Every run of blanks, tabs and line breaks made one blank, then trimmed: the
// canonical form of a header value.
std::string collapseWhiteSpace(std::string_view value);

// The V4 signing form of a query: names and values strictly percent-encoded
// (only A-Z a-z 0-9 - . _ ~ kept), pairs sorted by encoded name, then encoded
// value, each "name=value" (the "=" also for an empty value), joined with "&".
std::string canonicalQueryString(const QueryPairs& query);

}  // namespace vellari::signing
