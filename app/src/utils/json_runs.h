// A faster reading of JSON text that the app wrote itself (the JSON columns of
// the database), for values whose strings are long.
#pragma once

#include "utils/json_types.h"

#include <optional>
#include <string>
#include <string_view>

namespace vellari {

// Parses `text` as Json::parse(text) does: the same value (numbers of the
// same kinds, a repeated key keeping its first place and its last value) or
// the same error, without a nesting limit. Long strings, which make up most
// of a page's content, are read in runs rather than byte by byte; any text
// out of the ordinary (a float, a long integer, a byte order mark, a fault)
// goes to Json::parse itself.
Json parseJson(std::string_view text);

// For a text that parseJson reads as an object: the text of an object that
// holds only its top-level member `key` (the last one of that name, whose
// value parseJson keeps), or "{}" when it has none. nullopt for a text that
// is no object or no JSON at all. The rest of the text is checked, not built,
// so this costs little more than a scan of it.
std::optional<std::string> jsonObjectMemberText(std::string_view text, std::string_view key);

}  // namespace vellari
