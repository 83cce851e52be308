// Text helpers. The ASCII ones touch only the bytes A-Z, a-z and the six
// C-locale blanks, so they are safe on UTF-8 and independent of any locale:
// use them for protocol texts (header names, schemes, hosts, hex digits).
// trimText and lowerText are the Unicode-aware ones, for what a user typed.
#pragma once

#include <string>
#include <string_view>

namespace vellari {

// ' ', '\t', '\n', '\v', '\f', '\r'.
constexpr bool isAsciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
constexpr char toLowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
constexpr char toUpperAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

std::string_view trimAscii(std::string_view s);
std::string toLowerAscii(std::string_view s);
std::string toUpperAscii(std::string_view s);
// Equal when the two are the same but for the case of ASCII letters.
bool equalsIgnoreCaseAscii(std::string_view a, std::string_view b);
bool startsWithIgnoreCaseAscii(std::string_view s, std::string_view prefix);

// Trims white space at both ends: the Unicode White_Space characters and the
// byte-order mark. Invalid UTF-8 at an end stops the trimming there.
std::string_view trimWhiteSpace(std::string_view text);
std::string trimText(std::string_view text);
// Lower-cases a UTF-8 text, non-ASCII letters included; bytes that are not
// valid UTF-8 pass through unchanged.
std::string lowerText(std::string_view text);

}  // namespace vellari
