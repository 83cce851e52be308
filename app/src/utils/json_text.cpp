#include "utils/json_text.h"

#include <cstring>
#include <string>
#include <utility>

namespace vellari {

namespace {

[[noreturn]] void refuse(const std::string& why) {
  throw Json::parse_error::create(101, 0, why, nullptr);
}

template <class Input>
Json parseLimited(std::string_view text, Input&& input) {
  try {
    // A text whose brackets never open too many levels cannot be refused for
    // depth, and the reader without a callback is the faster one.
    if (!jsonTextNestsDeeperThan(text)) return Json::parse(std::forward<Input>(input));
    // The reader tells the callback how many levels are open around a value
    // that starts; refusing there keeps the partial value shallow too, and a
    // syntax error met before the deep part is reported as such.
    Json::parser_callback_t limit = [](int depth, Json::parse_event_t event, Json&) {
      if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
          depth >= kJsonNestingLimit) {
        refuse("nesting deeper than " + std::to_string(kJsonNestingLimit) + " levels");
      }
      return true;
    };
    return Json::parse(std::forward<Input>(input), limit);
  } catch (const Json::out_of_range& e) {
    // A number beyond the reader's range ("1e777") is malformed text as well.
    std::string what = e.what();
    auto end = what.find("] ");
    refuse(end == std::string::npos ? what : what.substr(end + 2));
  }
}

}  // namespace

Json parseJsonText(std::string_view text) { return parseLimited(text, text); }

Json parseJsonText(const std::vector<std::uint8_t>& bytes) {
  return parseLimited(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), bytes);
}

bool jsonNestsDeeperThan(const Json& value, int limit) {
  std::vector<std::pair<const Json*, int>> pending;
  pending.emplace_back(&value, 0);
  while (!pending.empty()) {
    auto [v, depth] = pending.back();
    pending.pop_back();
    if (!v->is_structured()) continue;
    if (depth + 1 > limit) return true;
    for (const Json& child : *v) {
      if (child.is_structured()) pending.emplace_back(&child, depth + 1);
    }
  }
  return false;
}

bool jsonTextNestsDeeperThan(std::string_view text, int limit) {
  int depth = 0;
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    const char c = *p++;
    if (c == '"') {
      // A string literal ends at the next quote after an even run of
      // backslashes; the search for quotes runs far faster than a byte loop,
      // and records are mostly text.
      const char* const start = p;
      for (;;) {
        const char* q = static_cast<const char*>(std::memchr(p, '"', static_cast<std::size_t>(end - p)));
        if (!q) return false;  // unterminated: nothing after it opens a level
        const char* b = q;
        while (b > start && b[-1] == '\\') --b;
        p = q + 1;
        if ((q - b) % 2 == 0) break;
      }
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

}  // namespace vellari
