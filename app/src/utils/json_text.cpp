#include "utils/json_text.h"

#include "utils/json_runs.h"
#include "utils/utf8.h"

#include <charconv>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vellari {

namespace {

[[noreturn]] void refuse(const std::string& why) {
  throw Json::parse_error::create(101, 0, why, nullptr);
}

// Builds the value that Json::parse builds, event by event, with the
// nesting limit checked where a container opens. The library's own builder
// finds each member's name by a scan of the members read before it (the
// objects keep their order), which grows with the square of a large object's
// size: an object of many members here gets an index of its names once it
// has a few. A repeated name keeps its first place and takes the last value,
// as with the library.
class LimitedDomBuilder {
 public:
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  explicit LimitedDomBuilder(Json& root) : root_(root) {}

  bool null() { return put(nullptr); }
  bool boolean(bool v) { return put(v); }
  bool number_integer(Json::number_integer_t v) { return put(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return put(v); }
  bool number_float(Json::number_float_t v, const string_t&) { return put(v); }
  bool string(string_t& v) { return put(std::move(v)); }
  bool binary(binary_t& v) { return put(std::move(v)); }

  bool start_object(std::size_t) { return open(Json::value_t::object); }
  bool start_array(std::size_t) { return open(Json::value_t::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& name) {
    Open& open = open_.back();
    // The members as the list they are (the map's own [] takes a name).
    auto& members = static_cast<Json::object_t::Container&>(*open.value->get_ptr<Json::object_t*>());
    if (!open.names && members.size() >= kIndexedFrom) {
      open.names = std::make_unique<std::unordered_map<std::string, std::size_t>>();
      open.names->reserve(members.size() * 2);
      for (std::size_t i = 0; i < members.size(); ++i) open.names->emplace(members[i].first, i);
    }
    if (open.names) {
      auto [it, added] = open.names->emplace(name, members.size());
      if (added) members.emplace_back(std::move(name), nullptr);
      member_ = &members[it->second].second;
      return true;
    }
    for (auto& member : members) {
      if (member.first == name) {
        member_ = &member.second;
        return true;
      }
    }
    members.emplace_back(std::move(name), nullptr);
    member_ = &members.back().second;
    return true;
  }

  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& error) {
    throw error;
  }

 private:
  // Below this many members a scan is as quick as an index.
  static constexpr std::size_t kIndexedFrom = 16;

  struct Open {
    Json* value;
    std::unique_ptr<std::unordered_map<std::string, std::size_t>> names;
  };

  template <class Value>
  Json* place(Value&& v) {
    if (open_.empty()) {
      root_ = Json(std::forward<Value>(v));
      return &root_;
    }
    Json* parent = open_.back().value;
    if (parent->is_array()) {
      auto& elements = *parent->get_ptr<Json::array_t*>();
      elements.emplace_back(std::forward<Value>(v));
      return &elements.back();
    }
    *member_ = Json(std::forward<Value>(v));
    return member_;
  }

  template <class Value>
  bool put(Value&& v) {
    place(std::forward<Value>(v));
    return true;
  }

  bool open(Json::value_t kind) {
    // Where the library's reader would tell a callback that a container
    // starts this many levels deep.
    if (open_.size() >= static_cast<std::size_t>(kJsonNestingLimit)) {
      refuse("nesting deeper than " + std::to_string(kJsonNestingLimit) + " levels");
    }
    Json* value = place(kind);
    open_.push_back(Open{value, nullptr});
    return true;
  }

  bool close() {
    open_.pop_back();
    return true;
  }

  Json& root_;
  std::vector<Open> open_;
  Json* member_ = nullptr;
};

template <class Input>
Json parseLimited(Input&& input) {
  try {
    Json out;
    LimitedDomBuilder builder(out);
    Json::sax_parse(std::forward<Input>(input), &builder);
    return out;
  } catch (const Json::out_of_range& e) {
    // A number beyond the reader's range ("1e777") is malformed text as well.
    std::string what = e.what();
    auto end = what.find("] ");
    refuse(end == std::string::npos ? what : what.substr(end + 2));
  }
}

// The first byte from `p` on that is not plain printable ASCII text of a
// string: a quote, a backslash, a control character or a byte of a
// multi-byte character; `end` when there is none. Sixteen bytes at a time
// where the processor has the instructions.
const char* plainRunEnd(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  while (end - p >= 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // A signed comparison: bytes from 0x80 up count as negative, so "below
    // a space" takes in the control characters and the multi-byte bytes.
    __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                _mm_cmplt_epi8(v, space));
    int mask = _mm_movemask_epi8(stop);
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  while (p < end) {
    auto c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
    ++p;
  }
  return p;
}

// The fast path of parseJson: a recursive reader of plain JSON that gives up
// (returns false) on anything it does not read exactly as Json::parse would.
class RunReader {
 public:
  explicit RunReader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  bool document(Json& out) {
    skipSpace();
    if (!value(out, 0)) return false;
    skipSpace();
    return p_ == end_;
  }

  // Reads the text as one object without building it, and finds the last of
  // its top-level members named `key`: `span` is that member's value as
  // written. False for anything that the library's reader must judge.
  bool objectMember(std::string_view key, std::string_view& span, bool& found) {
    found = false;
    skipSpace();
    if (p_ == end_ || *p_ != '{') return false;
    ++p_;
    skipSpace();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
    } else {
      for (;;) {
        if (!memberName(scratch_)) return false;
        const bool wanted = scratch_ == key;
        const char* begin = p_;
        if (!skipValue(1)) return false;
        if (wanted) {
          span = std::string_view(begin, static_cast<std::size_t>(p_ - begin));
          found = true;
        }
        const After next = after('}');
        if (next == After::fault) return false;
        if (next == After::more) continue;
        break;
      }
    }
    skipSpace();
    return p_ == end_;
  }

 private:
  // Deeper text goes to Json::parse, whose reader keeps its own stack.
  static constexpr int kMaxDepth = 256;

  void skipSpace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  // A member's name into `name` (emptied first), and the colon after it;
  // the reader is left at the member's value.
  bool memberName(std::string& name) {
    skipSpace();
    name.clear();
    if (p_ == end_ || *p_ != '"' || !string(name)) return false;
    skipSpace();
    if (p_ == end_ || *p_ != ':') return false;
    ++p_;
    skipSpace();
    return true;
  }

  // What follows a member or an element, past it: a comma (more to come),
  // the container's `close`, or anything else (a fault).
  enum class After { more, closed, fault };
  After after(char close) {
    skipSpace();
    if (p_ == end_) return After::fault;
    if (*p_ == ',') {
      ++p_;
      return After::more;
    }
    if (*p_ != close) return After::fault;
    ++p_;
    return After::closed;
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) {
      return false;
    }
    p_ += word.size();
    return true;
  }

  bool value(Json& out, int depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{': return object(out, depth + 1);
      case '[': return array(out, depth + 1);
      case '"': {
        std::string s;
        if (!string(s)) return false;
        out = std::move(s);
        return true;
      }
      case 't':
        out = true;
        return literal("true");
      case 'f':
        out = false;
        return literal("false");
      case 'n':
        out = nullptr;
        return literal("null");
      default: return number(out);
    }
  }

  // Members and elements are gathered on the reader's stacks and moved into
  // their container once its size is known: one allocation for each, and no
  // member copied when an object's storage would grow (its keys are const, so
  // growing copies them and their values).
  bool object(Json& out, int depth) {
    if (depth > kMaxDepth) return false;
    ++p_;
    out = Json::object();
    skipSpace();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    const std::size_t base = members_.size();
    bool ok = objectMembers(base, depth);
    if (ok) {
      auto& object = *out.get_ptr<Json::object_t*>();
      object.reserve(members_.size() - base);
      for (std::size_t i = base; i < members_.size(); ++i) {
        object.emplace_back(std::move(members_[i].first), std::move(members_[i].second));
      }
    }
    members_.resize(base);
    return ok;
  }

  bool objectMembers(std::size_t base, int depth) {
    for (;;) {
      std::string key;
      if (!memberName(key)) return false;
      Json member;
      if (!value(member, depth)) return false;
      // As the library's own reader: a repeated key keeps its first place
      // and takes the last value.
      auto same = members_.end();
      for (auto it = members_.begin() + static_cast<std::ptrdiff_t>(base); it != members_.end(); ++it) {
        if (it->first == key) {
          same = it;
          break;
        }
      }
      if (same != members_.end()) {
        same->second = std::move(member);
      } else {
        members_.emplace_back(std::move(key), std::move(member));
      }
      const After next = after('}');
      if (next == After::fault) return false;
      if (next == After::more) continue;
      return true;
    }
  }

  bool array(Json& out, int depth) {
    if (depth > kMaxDepth) return false;
    ++p_;
    out = Json::array();
    skipSpace();
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      return true;
    }
    const std::size_t base = elements_.size();
    bool ok = arrayElements(depth);
    if (ok) {
      auto& array = *out.get_ptr<Json::array_t*>();
      array.reserve(elements_.size() - base);
      for (std::size_t i = base; i < elements_.size(); ++i) array.push_back(std::move(elements_[i]));
    }
    elements_.resize(base);
    return ok;
  }

  bool arrayElements(int depth) {
    for (;;) {
      skipSpace();
      Json element;
      if (!value(element, depth)) return false;
      elements_.push_back(std::move(element));
      const After next = after(']');
      if (next == After::fault) return false;
      if (next == After::more) continue;
      return true;
    }
  }

  // The same checks as value() and its parts, without keeping what is read.
  bool skipValue(int depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{':
      case '[': {
        const char close = *p_ == '{' ? '}' : ']';
        const bool members = *p_ == '{';
        if (depth + 1 > kMaxDepth) return false;
        ++p_;
        skipSpace();
        if (p_ < end_ && *p_ == close) {
          ++p_;
          return true;
        }
        for (;;) {
          if (members && !memberName(scratch_)) return false;
          skipSpace();
          if (!skipValue(depth + 1)) return false;
          const After next = after(close);
          if (next == After::fault) return false;
          if (next == After::more) continue;
          return true;
        }
      }
      case '"':
        scratch_.clear();
        return string(scratch_);
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: return skipNumber();
    }
  }

  // A number as the grammar has it. One that the library would read as a
  // float (a fraction, an exponent, more digits than an integer holds) must
  // also be in a double's range, or it is left to the library.
  bool skipNumber() {
    const char* start = p_;
    if (*p_ == '-') ++p_;
    if (p_ == end_) return false;
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    } else {
      return false;
    }
    bool integer = p_ - start - (*start == '-' ? 1 : 0) <= 18;
    auto digitsFollow = [&] {
      const char* d = p_;
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
      return p_ > d;
    };
    if (p_ < end_ && *p_ == '.') {
      integer = false;
      ++p_;
      if (!digitsFollow()) return false;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      integer = false;
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!digitsFollow()) return false;
    }
    if (integer) return true;
    double v = 0;
    auto [end, ec] = std::from_chars(start, p_, v);
    return ec == std::errc() && end == p_;
  }

  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // The four hex digits after "\u".
  bool hex4(char32_t& cp) {
    if (end_ - p_ < 4) return false;
    cp = 0;
    for (int i = 0; i < 4; ++i) {
      int d = hex(p_[i]);
      if (d < 0) return false;
      cp = cp * 16 + static_cast<char32_t>(d);
    }
    p_ += 4;
    return true;
  }

  bool escape(std::string& out) {
    if (p_ == end_) return false;
    char c = *p_++;
    switch (c) {
      case '"': out += '"'; return true;
      case '\\': out += '\\'; return true;
      case '/': out += '/'; return true;
      case 'b': out += '\b'; return true;
      case 'f': out += '\f'; return true;
      case 'n': out += '\n'; return true;
      case 'r': out += '\r'; return true;
      case 't': out += '\t'; return true;
      case 'u': {
        char32_t cp = 0;
        if (!hex4(cp)) return false;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          char32_t low = 0;
          if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
          p_ += 2;
          if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        utf8::append(out, cp);
        return true;
      }
      default: return false;
    }
  }

  bool string(std::string& out) {
    ++p_;  // the opening quote
    const char* run = p_;
    for (;;) {
      // Plain ASCII, the bulk of any text, in one pass.
      p_ = plainRunEnd(p_, end_);
      if (p_ == end_) return false;
      auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        out.append(run, p_);
        ++p_;
        return true;
      }
      if (c == '\\') {
        out.append(run, p_);
        ++p_;
        if (!escape(out)) return false;
        run = p_;
        continue;
      }
      if (c < 0x20) return false;
      // A multi-byte character: the strict decoder, as the library checks it.
      char32_t cp = 0;
      std::string_view rest(p_, static_cast<std::size_t>(end_ - p_));
      std::size_t n = utf8::decode(rest, 0, cp);
      if (n == 0) return false;
      p_ += n;
    }
  }

  // Integers of up to 18 digits; anything else goes to the library, which
  // decides between its integer, unsigned and float kinds and its errors.
  bool number(Json& out) {
    bool negative = false;
    if (*p_ == '-') {
      negative = true;
      ++p_;
    }
    const char* digits = p_;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    std::size_t n = static_cast<std::size_t>(p_ - digits);
    if (n == 0 || n > 18 || (n > 1 && *digits == '0')) return false;
    if (p_ < end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return false;
    std::uint64_t v = 0;
    for (const char* d = digits; d < p_; ++d) v = v * 10 + static_cast<std::uint64_t>(*d - '0');
    if (negative) {
      out = -static_cast<std::int64_t>(v);
    } else {
      out = v;
    }
    return true;
  }

  const char* p_;
  const char* end_;
  // The members and elements read so far of the objects and arrays open
  // around the reader's place, innermost last.
  std::vector<std::pair<std::string, Json>> members_;
  std::vector<Json> elements_;
  // The text of a string that is only checked.
  std::string scratch_;
};

}  // namespace

Json parseJson(std::string_view text) {
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") return Json::parse(text);
  Json out;
  RunReader reader(text);
  if (reader.document(out)) return out;
  return Json::parse(text);
}

std::optional<std::string> jsonObjectMemberText(std::string_view text, std::string_view key) {
  const bool bom = text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF";
  if (!bom) {
    RunReader reader(text);
    std::string_view span;
    bool found = false;
    if (reader.objectMember(key, span, found)) {
      if (!found) return std::string("{}");
      std::string holder;
      holder.reserve(key.size() + span.size() + 8);
      holder += '{';
      holder += Json(std::string(key)).dump();
      holder += ':';
      holder += span;
      holder += '}';
      return holder;
    }
  }
  // Anything out of the ordinary is judged by reading it whole.
  try {
    Json value = parseJson(text);
    if (!value.is_object()) return std::nullopt;
    auto member = value.find(key);
    if (member == value.end()) return std::string("{}");
    Json holder = Json::object();
    holder[std::string(key)] = std::move(*member);
    return holder.dump();
  } catch (const Json::exception&) {
    return std::nullopt;
  }
}

Json parseJsonText(std::string_view text) { return parseLimited(text); }

Json parseJsonText(const std::vector<std::uint8_t>& bytes) { return parseLimited(bytes); }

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
