/*
 * Turns the loosely typed JSON of a page call into checked C++ values. commandCallMap takes the
 * argument map out of the call, and the opt and req readers then pull single keys from it. The
 * strict readers share one lookup that treats an explicit null like an absent key, and they report
 * a mismatch by throwing CommandArgumentError, so a caller needs no error checks of its own.
 * findMember, textForm and toBool are the lenient side and accept values of other kinds.
 */
#include "components/webview/commands/command_args.h"

#include "utils/exception.h"
#include "utils/json_text.h"


namespace vellari {

namespace {

// For a "title" of 5 read as text, the message is: Invalid argument "title": expected text, got
// integer.
[[noreturn]] void wrongKind(std::string_view key, const char* expected, const Json& value) {
  throw CommandArgumentError("Invalid argument \"" + std::string(key) + "\": expected " + expected +
                             ", got " + jsonKindName(value));
}

// Used by the req readers once the opt reader gave nullopt, so an explicit null is also reported
// as "got nothing".
[[noreturn]] void missing(std::string_view key, const char* expected) {
  throw CommandArgumentError("Invalid argument \"" + std::string(key) + "\": expected " + expected +
                             ", got nothing");
}

// The value under key, or nullptr when absent or null.
const Json* present(const Json& call, std::string_view key) {
  // The returned pointer refers into the call map, so it is valid only while that map lives
  // unchanged.
  auto it = call.find(key);
  if (it == call.end() || it->is_null()) return nullptr;
  return &*it;
}

}  // namespace

const char* const kCommandNestingError = "Invalid call: the arguments nest deeper than 512 levels";

Json commandCallMap(const Json& args) {
  // The message spells the limit out as a literal, so a changed limit stops the build here until
  // the text is changed too.
  static_assert(kJsonNestingLimit == 512, "kCommandNestingError names the limit");
  if (jsonNestsDeeperThan(args)) throw CommandArgumentError(kCommandNestingError);
  if (!args.is_array()) {
    throw CommandArgumentError(std::string("Invalid call: expected a list of arguments, got ") +
                               jsonKindName(args));
  }
  if (args.empty()) throw CommandArgumentError("Invalid call: the call has no arguments");
  const Json& first = args.front();
  if (!first.is_object()) {
    throw CommandArgumentError(std::string("Invalid call: the first argument must be a map, got ") +
                               jsonKindName(first));
  }
  // Returned by value, so the map does not depend on the lifetime of args.
  return first;
}

// The kind of the value is not checked here; an action that is not a text simply matches no
// handler later. The call must already be a map, as commandCallMap ensures.
Json commandAction(const Json& call) {
  auto it = call.find("action");
  return it == call.end() ? Json() : *it;
}

// Unlike the strict readers' lookup, a key holding null gives a pointer to that null, so callers
// can tell "given as null" from "not given".
const Json* findMember(const Json& map, std::string_view key) {
  if (!map.is_object()) return nullptr;
  auto it = map.find(key);
  return it == map.end() ? nullptr : &*it;
}

const char* jsonKindName(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "boolean";
    case Json::value_t::string: return "text";
    // Signed and unsigned are two storage forms of one kind, so both read "integer"; 2.0 is stored
    // as a float and reads "number".
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer";
    case Json::value_t::number_float: return "number";
    case Json::value_t::object: return "map";
    case Json::value_t::array: return "list";
    default: return "binary";
  }
}

// The text "12" and the number 12 both give 12, so the result does not show which kind came in.
std::string textForm(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::string: return value.get<std::string>();
    case Json::value_t::object:
    case Json::value_t::array: return mapToDisplayString(value);
    default: return value.dump();
  }
}

std::optional<std::string> optTextArg(const Json& call, std::string_view key) {
  const Json* v = present(call, key);
  if (!v) return std::nullopt;
  if (!v->is_string()) wrongKind(key, "text", *v);
  return v->get<std::string>();
}

std::string reqTextArg(const Json& call, std::string_view key) {
  auto v = optTextArg(call, key);
  // Tests the optional, not the text: an empty string counts as given and is returned.
  if (!v) missing(key, "text");
  return *v;
}

std::optional<bool> optBoolArg(const Json& call, std::string_view key) {
  const Json* v = present(call, key);
  if (!v) return std::nullopt;
  if (!v->is_boolean()) wrongKind(key, "boolean", *v);
  return v->get<bool>();
}

std::optional<std::int64_t> optIntArg(const Json& call, std::string_view key) {
  const Json* v = present(call, key);
  if (!v) return std::nullopt;
  if (v->is_number_integer()) return v->get<std::int64_t>();
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) wrongKind(key, "integer in range", *v);
    return static_cast<std::int64_t>(u);
  }
  // wrongKind never returns, so this path needs no value.
  wrongKind(key, "integer", *v);
}

std::optional<Json> optListArg(const Json& call, std::string_view key) {
  const Json* v = present(call, key);
  if (!v) return std::nullopt;
  if (!v->is_array()) wrongKind(key, "list", *v);
  return *v;
}

std::optional<Json> optMapArg(const Json& call, std::string_view key) {
  const Json* v = present(call, key);
  if (!v) return std::nullopt;
  if (!v->is_object()) wrongKind(key, "map", *v);
  return *v;
}

Json reqMapArg(const Json& call, std::string_view key) {
  auto v = optMapArg(call, key);
  if (!v) missing(key, "map");
  return *v;
}

std::optional<std::vector<std::string>> optTextListArg(const Json& call, std::string_view key) {
  auto list = optListArg(call, key);
  if (!list) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(list->size());
  for (const auto& e : *list) {
    // One wrong element fails the whole call instead of being skipped. An empty list passes and
    // gives an empty vector, which differs from the nullopt of an absent key.
    if (!e.is_string()) {
      throw CommandArgumentError("Invalid argument \"" + std::string(key) +
                                 "\": expected a list of texts, found " + jsonKindName(e));
    }
    out.push_back(e.get<std::string>());
  }
  return out;
}

bool toBool(const Json& value, bool defaultValue) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>() != 0;
  if (value.is_string()) {
    // Trimming and lowering come first, so " YES " is true. The text "2" matches neither list and
    // gives the default, while the number 2 is true.
    std::string t = lowerText(trimText(value.get<std::string>()));
    if (t == "true" || t == "1" || t == "yes") return true;
    if (t == "false" || t == "0" || t == "no") return false;
  }
  return defaultValue;
}

}  // namespace vellari
