#include "components/webview/commands/command_args.h"

#include "utils/exception.h"

#include <locale.h>
#include <wctype.h>

namespace vellari {

namespace {

[[noreturn]] void wrongKind(std::string_view key, const char* expected, const Json& value) {
  throw CommandArgumentError("Invalid argument \"" + std::string(key) + "\": expected " + expected +
                             ", got " + jsonKindName(value));
}

[[noreturn]] void missing(std::string_view key, const char* expected) {
  throw CommandArgumentError("Invalid argument \"" + std::string(key) + "\": expected " + expected +
                             ", got nothing");
}

// The value under key, or nullptr when absent or null.
const Json* present(const Json& call, std::string_view key) {
  auto it = call.find(key);
  if (it == call.end() || it->is_null()) return nullptr;
  return &*it;
}

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when the bytes
// there are not valid UTF-8.
std::size_t decodeUtf8(std::string_view s, std::size_t i, char32_t& cp) {
  auto b = static_cast<unsigned char>(s[i]);
  std::size_t len;
  if (b < 0x80) {
    cp = b;
    return 1;
  } else if ((b & 0xE0) == 0xC0) {
    len = 2;
    cp = b & 0x1F;
  } else if ((b & 0xF0) == 0xE0) {
    len = 3;
    cp = b & 0x0F;
  } else if ((b & 0xF8) == 0xF0) {
    len = 4;
    cp = b & 0x07;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  return len;
}

void encodeUtf8(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool isBlank(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000 || cp == 0xFEFF;
}

locale_t utf8Locale() {
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (!l) l = newlocale(LC_CTYPE_MASK, "en_US.UTF-8", static_cast<locale_t>(0));
    return l;
  }();
  return loc;
}

}  // namespace

Json commandCallMap(const Json& args) {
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
  return first;
}

Json commandAction(const Json& call) {
  auto it = call.find("action");
  return it == call.end() ? Json() : *it;
}

const char* jsonKindName(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "boolean";
    case Json::value_t::string: return "text";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer";
    case Json::value_t::number_float: return "number";
    case Json::value_t::object: return "map";
    case Json::value_t::array: return "list";
    default: return "binary";
  }
}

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
    std::string t = lowerText(trimText(value.get<std::string>()));
    if (t == "true" || t == "1" || t == "yes") return true;
    if (t == "false" || t == "0" || t == "no") return false;
  }
  return defaultValue;
}

std::string trimText(std::string_view text) {
  std::size_t begin = 0, end = text.size();
  while (begin < end) {
    char32_t cp;
    std::size_t n = decodeUtf8(text, begin, cp);
    if (n == 0 || !isBlank(cp)) break;
    begin += n;
  }
  while (end > begin) {
    // Step back to the start of the last sequence.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 &&
           end - start < 4) {
      --start;
    }
    char32_t cp;
    std::size_t n = decodeUtf8(text, start, cp);
    if (n == 0 || start + n != end || !isBlank(cp)) break;
    end = start;
  }
  return std::string(text.substr(begin, end - begin));
}

std::string lowerText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  locale_t loc = utf8Locale();
  for (std::size_t i = 0; i < text.size();) {
    auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      out += (b >= 'A' && b <= 'Z') ? static_cast<char>(b + 32) : static_cast<char>(b);
      ++i;
      continue;
    }
    char32_t cp;
    std::size_t n = decodeUtf8(text, i, cp);
    if (n == 0) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    if (loc) cp = static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc));
    encodeUtf8(cp, out);
    i += n;
  }
  return out;
}

}  // namespace vellari
