/*
 * Trims, lower-cases and compares text, either byte by byte for ASCII or sequence by sequence
 * through utf8::decode. The trimming functions that return a view only narrow the caller's bytes,
 * so the result lives no longer than that text. Lower-casing beyond ASCII goes through one locale
 * object, made on first use and shared by later calls.
 */
#include "utils/text.h"

#include "utils/utf8.h"

#include <locale.h>
#include <wctype.h>

namespace vellari {

std::string_view trimAscii(std::string_view s) {
  while (!s.empty() && isAsciiSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isAsciiSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string toLowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = toLowerAscii(c);
  return out;
}

std::string toUpperAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = toUpperAscii(c);
  return out;
}

bool equalsIgnoreCaseAscii(std::string_view a, std::string_view b) {
  // Equal lengths also keep b[i] in range in the loop.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (toLowerAscii(a[i]) != toLowerAscii(b[i])) return false;
  }
  return true;
}

bool startsWithIgnoreCaseAscii(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && equalsIgnoreCaseAscii(s.substr(0, prefix.size()), prefix);
}

namespace {

bool isBlank(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000 || cp == 0xFEFF;
}

// The handle is made once and kept for the life of the process. It stays null when neither locale
// exists, and lowerText then leaves non-ASCII characters as they are.
locale_t utf8Locale() {
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (!l) l = newlocale(LC_CTYPE_MASK, "en_US.UTF-8", static_cast<locale_t>(0));
    return l;
  }();
  return loc;
}

}  // namespace

std::string_view trimWhiteSpace(std::string_view text) {
  std::size_t begin = 0, end = text.size();
  while (begin < end) {
    char32_t cp;
    std::size_t n = utf8::decode(text, begin, cp);
    if (n == 0 || !isBlank(cp)) break;
    begin += n;
  }
  while (end > begin) {
    // Step back to the start of the last sequence.
    std::size_t start = end - 1;
    // A sequence has at most four bytes, so at most three continuation bytes are stepped over: for
    // E3 80 80 (U+3000) start moves back two, to E3.
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 &&
           end - start < 4) {
      --start;
    }
    char32_t cp;
    std::size_t n = utf8::decode(text, start, cp);
    // The end test catches stray continuation bytes: for 20 80 start lands on the blank, n is 1
    // but two bytes were stepped over, so nothing is cut.
    if (n == 0 || start + n != end || !isBlank(cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string trimText(std::string_view text) { return std::string(trimWhiteSpace(text)); }

std::string lowerText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  locale_t loc = utf8Locale();
  for (std::size_t i = 0; i < text.size();) {
    auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      out += toLowerAscii(static_cast<char>(b));
      ++i;
      continue;
    }
    char32_t cp;
    std::size_t n = utf8::decode(text, i, cp);
    // Skipping a single byte lets a valid sequence right after a broken one still be recognised.
    if (n == 0) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    if (loc) {
      auto lower = static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc));
      // towlower never leaves the scalar values, but a stray answer must not
      // make the text invalid.
      if (lower <= 0x10FFFF && !(lower >= 0xD800 && lower <= 0xDFFF)) cp = lower;
    }
    utf8::append(out, cp);
    i += n;
  }
  return out;
}

}  // namespace vellari
