// Byte-to-text encodings: Base64 (standard and URL-safe alphabets), hex and
// percent-encoding.
#pragma once

#include "utils/bytes.h"

#include <optional>
#include <string>
#include <string_view>

namespace vellari {

// Standard alphabet ("+/"), padded with "=".
std::string base64Encode(ByteView bytes);
// URL-safe alphabet ("-_"); padded only when asked.
std::string base64UrlEncode(ByteView bytes, bool pad = false);

// Standard alphabet, length a multiple of 4, at most two "=" at the end and
// nothing else: no blanks, no line breaks. nullopt otherwise. The empty text
// decodes to no bytes.
std::optional<Bytes> base64Decode(std::string_view text);
// URL-safe alphabet; the padding may be present (complete) or left out.
std::optional<Bytes> base64UrlDecode(std::string_view text);
// Non-empty and decodable by base64Decode.
bool isStrictBase64(std::string_view text);

// Two hex digits per byte, lower case unless asked.
std::string hexEncode(ByteView bytes, bool upper = false);
// An even number of hex digits of either case; nullopt otherwise.
std::optional<Bytes> hexDecode(std::string_view text);
// The digit of a value 0-15.
inline char hexDigit(unsigned v, bool upper = false) {
  return (upper ? "0123456789ABCDEF" : "0123456789abcdef")[v & 0xF];
}
// The value of a hex digit of either case, or -1.
int hexValue(char c);

// RFC 3986 unreserved: A-Z a-z 0-9 - . _ ~
constexpr bool isUnreservedChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// Percent-encoding with upper-case %XX: unreserved characters and those in
// `keep` stay as they are; a blank becomes "+" when `blankAsPlus`.
std::string percentEncode(std::string_view text, std::string_view keep = {},
                          bool blankAsPlus = false);

}  // namespace vellari
