// Reading the arguments of a web application call. The page passes plain JSON
// and nothing checks it before it reaches us, so every reader states the kind
// it accepts and fails the call with a readable text on anything else.
#pragma once

#include "utils/json_types.h"
#include "utils/text.h"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vellari {

// Raised by the strict readers; its text is what the page receives as "error".
class CommandArgumentError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The failure text of a call whose arguments nest deeper than the JSON
// nesting limit.
extern const char* const kCommandNestingError;

// The map in the first element of a call's argument list. Fails when the list
// is empty, is not a list, or its first element is not a map, and (before
// anything copies or prints them) when the arguments nest deeper than the
// JSON nesting limit.
Json commandCallMap(const Json& args);

// The value of "action" (null when absent).
Json commandAction(const Json& call);

// The text form of any value, as the page's own language prints it: a text
// as it is, null as "null", numbers and booleans in their JSON form, maps and
// lists in the display form of error texts ({a: 1}, [x, y]).
std::string textForm(const Json& value);

// The value of `key` in `map`; nullptr when `map` is not a map or has no such
// key.
const Json* findMember(const Json& map, std::string_view key);

// A short name of a value's kind for error texts ("text", "number", "map"...).
const char* jsonKindName(const Json& value);

// Strict readers of one argument. "Optional" readers give nullopt when the key
// is absent or null; "required" readers fail then. Both fail when the value
// has another kind. Integers must be JSON integers (2.0 is not one).
std::optional<std::string> optTextArg(const Json& call, std::string_view key);
std::string reqTextArg(const Json& call, std::string_view key);
std::optional<bool> optBoolArg(const Json& call, std::string_view key);
std::optional<std::int64_t> optIntArg(const Json& call, std::string_view key);
std::optional<Json> optListArg(const Json& call, std::string_view key);
std::optional<Json> optMapArg(const Json& call, std::string_view key);
Json reqMapArg(const Json& call, std::string_view key);
// A list whose every element must be a text.
std::optional<std::vector<std::string>> optTextListArg(const Json& call, std::string_view key);

// The loose reading of a boolean: booleans as they are, a number is true
// unless it is 0, the texts true/1/yes and false/0/no (trimmed, any case);
// everything else, null included, gives `defaultValue`.
bool toBool(const Json& value, bool defaultValue = false);

}  // namespace vellari
