// A faster reading of JSON text that the app wrote itself (the JSON columns of
// the database), for values whose strings are long.
#pragma once

#include "utils/json_types.h"

#include <string_view>

namespace vellari {

// Parses `text` as Json::parse(text) does: the same value (numbers of the
// same kinds, a repeated key keeping its first place and its last value) or
// the same error, without a nesting limit. Long strings, which make up most
// of a page's content, are read in runs rather than byte by byte; any text
// out of the ordinary (a float, a long integer, a byte order mark, a fault)
// goes to Json::parse itself.
Json parseJson(std::string_view text);

}  // namespace vellari
