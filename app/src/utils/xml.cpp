// XML replies of the object stores as nested maps, lists and texts.
#include "utils/utils.h"

#include "utils/encoding.h"
#include "utils/utf8.h"

#include <pugixml.hpp>

#include <cstdint>
#include <set>
#include <stdexcept>
#include <string_view>

namespace vellari {

namespace {

constexpr const char* kInvalidXml = "parse error - invalid XML";

// Nesting deeper than this is refused rather than risking the stack on a
// hostile reply; real listings nest a handful of levels.
constexpr int kMaxDepth = 4096;

bool isXmlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A character that an XML document may hold.
bool isXmlChar(std::uint64_t cp) {
  return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) || (cp >= 0xE000 && cp <= 0xFFFD) ||
         (cp >= 0x10000 && cp <= 0x10FFFF);
}

// Whether every character reference ("&#65;", "&#x41;") in the markup and
// text names a character a document may hold; the parser would turn "&#0;"
// into a NUL and a surrogate into bytes that are not UTF-8. Comments, CDATA
// sections and processing instructions hold no references; a tag is read to
// its end, with its quoted attribute values, so that what looks like the
// start of a comment inside a value hides nothing.
bool characterReferencesAreValid(std::string_view s) {
  auto skipTo = [&](std::size_t from, std::string_view end) {
    std::size_t at = s.find(end, from);
    return at == std::string_view::npos ? s.size() : at + end.size();
  };
  // The reference at `i` ("&#"): false when it is complete and names no
  // document character; `i` is left after its digits.
  auto referenceIsValid = [&](std::size_t& i) {
    std::size_t j = i + 2;
    bool hex = j < s.size() && s[j] == 'x';
    if (hex) ++j;
    std::uint64_t cp = 0;
    std::size_t digits = 0;
    for (; j < s.size(); ++j, ++digits) {
      char c = s[j];
      int d = c >= '0' && c <= '9'                 ? c - '0'
              : hex && c >= 'a' && c <= 'f'        ? c - 'a' + 10
              : hex && c >= 'A' && c <= 'F'        ? c - 'A' + 10
                                                   : -1;
      if (d < 0) break;
      if (cp <= 0x10FFFF) cp = cp * (hex ? 16 : 10) + static_cast<std::uint64_t>(d);
    }
    i = j;
    return !(digits > 0 && j < s.size() && s[j] == ';' && !isXmlChar(cp));
  };
  std::size_t i = 0;
  while (i < s.size()) {
    if (s.compare(i, 4, "<!--") == 0) {
      i = skipTo(i + 4, "-->");
    } else if (s.compare(i, 9, "<![CDATA[") == 0) {
      i = skipTo(i + 9, "]]>");
    } else if (s.compare(i, 2, "<?") == 0) {
      i = skipTo(i + 2, "?>");
    } else if (s[i] == '<') {
      char quote = 0;
      for (++i; i < s.size();) {
        const char c = s[i];
        if (quote) {
          if (c == quote) {
            quote = 0;
          } else if (s.compare(i, 2, "&#") == 0) {
            if (!referenceIsValid(i)) return false;
            continue;
          }
        } else if (c == '"' || c == '\'') {
          quote = c;
        } else if (c == '>') {
          ++i;
          break;
        }
        ++i;
      }
    } else if (s.compare(i, 2, "&#") == 0) {
      if (!referenceIsValid(i)) return false;
    } else {
      ++i;
    }
  }
  return true;
}

// Trims the text, drops the line break right after each ">", and drops white
// space that stands alone between a ">" and the next "<".
std::string normalise(std::string_view in) {
  while (!in.empty() && isXmlSpace(in.front())) in.remove_prefix(1);
  while (!in.empty() && isXmlSpace(in.back())) in.remove_suffix(1);
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    char c = in[i++];
    out += c;
    if (c != '>') continue;
    if (in.compare(i, 2, "\r\n") == 0) {
      i += 2;
    } else if (i < in.size() && (in[i] == '\n' || in[i] == '\r')) {
      ++i;
    }
    std::size_t j = i;
    while (j < in.size() && isXmlSpace(in[j])) ++j;
    if (j < in.size() && in[j] == '<') i = j;
  }
  return out;
}

// The form the text takes inside an element of a serialised document.
std::string escapeText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '&') {
      out += "&amp;";
    } else if (c == '<') {
      out += "&lt;";
    } else if (c == '>' && i >= 2 && s[i - 1] == ']' && s[i - 2] == ']') {
      out += "&gt;";
    } else {
      out += c;
    }
  }
  return out;
}

bool isText(const pugi::xml_node& n) {
  return n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata;
}

// Adds `value` under `key`: a second occurrence turns a map into a list of
// both, a list grows, and a text or null keeps the first occurrence.
void addEntry(Json& map, const std::string& key, Json value) {
  auto it = map.find(key);
  if (it == map.end()) {
    map[key] = std::move(value);
  } else if (it->is_object()) {
    Json list = Json::array();
    list.push_back(std::move(*it));
    list.push_back(std::move(value));
    *it = std::move(list);
  } else if (it->is_array()) {
    it->push_back(std::move(value));
  }
}

// A name or text as the parser gives it. One that is not UTF-8 makes the
// document invalid (a second line of defence behind the check of character
// references before parsing).
std::string parsedText(const char* s) {
  std::string_view text(s);
  if (!utf8::isValid(text)) throw std::runtime_error(kInvalidXml);
  return std::string(text);
}

Json elementValue(const pugi::xml_node& element, int depth) {
  if (depth > kMaxDepth) throw std::runtime_error(kInvalidXml);
  const char* lastText = nullptr;
  bool hasChildElements = false;
  for (auto child : element.children()) {
    if (isText(child) && *child.value()) lastText = child.value();
    if (child.type() == pugi::node_element) hasChildElements = true;
  }
  if (lastText) return escapeText(parsedText(lastText));
  if (!hasChildElements && element.first_attribute().empty()) return nullptr;

  Json map = Json::object();
  std::set<std::string_view> seen;
  for (auto attr : element.attributes()) {
    // A repeated attribute makes the document not well-formed; the parser
    // does not check it.
    if (!seen.insert(attr.name()).second) throw std::runtime_error(kInvalidXml);
    addEntry(map, parsedText(attr.name()), parsedText(attr.value()));
  }
  for (auto child : element.children()) {
    if (child.type() != pugi::node_element) continue;
    addEntry(map, parsedText(child.name()), elementValue(child, depth + 1));
  }
  return map;
}

}  // namespace

Json xmlToMap(const std::string& xml) {
  // The parser takes any bytes, and a NUL would cut a text short.
  if (!utf8::isValid(xml) || xml.find('\0') != std::string::npos || !characterReferencesAreValid(xml)) {
    throw std::runtime_error(kInvalidXml);
  }
  std::string text = normalise(xml);
  pugi::xml_document doc;
  auto result = doc.load_buffer(text.data(), text.size(),
                                pugi::parse_default | pugi::parse_fragment, pugi::encoding_utf8);
  if (!result) throw std::runtime_error(kInvalidXml);
  pugi::xml_node root;
  for (auto node : doc.children()) {
    if (node.type() == pugi::node_element) {
      if (root) throw std::runtime_error(kInvalidXml);  // one root element only
      root = node;
    } else if (isText(node)) {
      throw std::runtime_error(kInvalidXml);  // text outside the root element
    }
  }
  if (!root) throw std::runtime_error(kInvalidXml);
  Json out = Json::object();
  out[parsedText(root.name())] = elementValue(root, 0);
  return out;
}

std::string decodeXmlText(std::string_view text) {
  static constexpr std::pair<std::string_view, char> kNamed[] = {
      {"amp;", '&'}, {"lt;", '<'}, {"gt;", '>'}, {"quot;", '"'}, {"apos;", '\''}};
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '&') {
      out += text[i];
      continue;
    }
    std::string_view rest = text.substr(i + 1);
    bool done = false;
    for (const auto& [name, c] : kNamed) {
      if (rest.substr(0, name.size()) == name) {
        out += c;
        i += name.size();
        done = true;
        break;
      }
    }
    if (!done && rest.size() > 2 && rest[0] == '#') {
      bool hex = rest[1] == 'x' || rest[1] == 'X';
      std::size_t start = hex ? 2 : 1;
      std::size_t end = rest.find(';', start);
      char32_t cp = 0;
      bool valid = end != std::string_view::npos && end > start && end - start <= 8;
      for (std::size_t k = start; valid && k < end; ++k) {
        char d = rest[k];
        int v = hex ? hexValue(d) : (d >= '0' && d <= '9' ? d - '0' : -1);
        if (v < 0) valid = false;
        cp = cp * (hex ? 16 : 10) + static_cast<char32_t>(v);
      }
      if (valid && cp > 0 && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF)) {
        utf8::append(out, cp);
        i += end + 1;
        done = true;
      }
    }
    if (!done) out += '&';
  }
  return out;
}

}  // namespace vellari
