/*
 * Decodes, checks and writes UTF-8 one sequence at a time. decodeAt holds the strict rules;
 * decode, firstFault and prefixLength build on it, and append is the reverse direction. A faulty
 * sequence has length 0, so a loop over a text must stop there or step on by itself, or it would
 * never end.
 */
#include "utils/utf8.h"

namespace vellari::utf8 {

Decoded decodeAt(std::string_view s, std::size_t i) {
  Decoded d;
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    d.cp = b;
    d.length = 1;
    return d;
  }
  std::size_t len;
  char32_t cp;
  if ((b & 0xE0) == 0xC0) {
    len = 2;
    cp = b & 0x1F;
  } else if ((b & 0xF0) == 0xE0) {
    len = 3;
    cp = b & 0x0F;
  } else if ((b & 0xF8) == 0xF0) {
    len = 4;
    cp = b & 0x07;
  } else {
    d.fault = Fault::badLead;
    d.faultAt = i;
    return d;
  }
  // Tested before the continuation bytes, which keeps s[i + k] in range; i < s.size() keeps the
  // subtraction from wrapping.
  if (s.size() - i < len) {
    d.fault = Fault::truncated;
    d.faultAt = i;
    return d;
  }
  for (std::size_t k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) {
      d.fault = Fault::badContinuation;
      d.faultAt = i + k;
      return d;
    }
    // Each byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    cp = (cp << 6) | (c & 0x3F);
  }
  // Indexed by length: the smallest value that needs that many bytes. C0 80 decodes to 0, below
  // 0x80, and is refused as overlong.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    d.fault = Fault::badValue;
    d.faultAt = i;
    return d;
  }
  d.cp = cp;
  d.length = len;
  return d;
}

std::size_t decode(std::string_view s, std::size_t i, char32_t& cp) {
  Decoded d = decodeAt(s, i);
  cp = d.cp;
  return d.length;
}

void append(std::string& out, char32_t cp) {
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

Decoded firstFault(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    Decoded d = decodeAt(s, i);
    if (d.fault != Fault::none) return d;
    i += d.length;
  }
  // The length is 0 here too, so callers must test fault, not length.
  return {};
}

bool isValid(std::string_view s) { return firstFault(s).fault == Fault::none; }

std::size_t prefixLength(std::string_view s, std::size_t limit) {
  std::size_t i = 0;
  for (std::size_t chars = 0; chars < limit && i < s.size(); ++chars) {
    std::size_t n = static_cast<unsigned char>(s[i]) < 0x80 ? 1 : decodeAt(s, i).length;
    // Counting a bad byte as one step guarantees progress.
    i += n == 0 ? 1 : n;
  }
  return i;
}

}  // namespace vellari::utf8
