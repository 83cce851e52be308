// Reading JSON text that comes from outside the process: files on a storage
// target, decrypted records, replies of services, the web application's calls
// and the settings file. Such text may nest arbitrarily deep, and much of the
// code that walks a JSON value (copying, printing, comparing) recurses, so
// every such text is read through here with a nesting limit.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string_view>
#include <vector>

namespace vellari {

using Json = nlohmann::ordered_json;

// The deepest nesting of arrays and objects accepted from outside: far beyond
// any record the app writes, far below what the recursive walks can take.
inline constexpr int kJsonNestingLimit = 512;

// Parses `text` as one JSON value. Raises Json::parse_error for text that is
// not JSON, for arrays and objects nested deeper than kJsonNestingLimit, and
// for a number out of the reader's range, so that a caller sees one kind of
// error for every malformed text.
Json parseJsonText(std::string_view text);
Json parseJsonText(const std::vector<std::uint8_t>& bytes);

// True when `value` holds arrays and objects nested deeper than `limit`
// levels (a scalar has depth 0, [] and {} depth 1). Walks without recursion,
// so it is safe on a value of any depth.
bool jsonNestsDeeperThan(const Json& value, int limit = kJsonNestingLimit);

// True when the brackets of `text`, outside its string literals, open more
// than `limit` levels at some point: tells a refusal for depth apart from
// other malformed text without parsing it.
bool jsonTextNestsDeeperThan(std::string_view text, int limit = kJsonNestingLimit);

}  // namespace vellari
