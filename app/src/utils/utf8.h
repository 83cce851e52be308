// Strict UTF-8: the one decoder of the project. Overlong forms, surrogates,
// values above U+10FFFF and cut-off sequences are all invalid.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vellari::utf8 {

enum class Fault {
  none,
  badLead,          // a byte that cannot start a sequence
  truncated,        // the text ends inside a sequence
  badContinuation,  // a byte inside a sequence is not 10xxxxxx
  badValue,         // overlong form, surrogate, or above U+10FFFF
};

struct Decoded {
  char32_t cp = 0;
  std::size_t length = 0;  // bytes of the sequence; 0 when faulty
  Fault fault = Fault::none;
  std::size_t faultAt = 0;  // offset of the offending byte when faulty
};

// Decodes the sequence that starts at s[i] (i < s.size()).
Decoded decodeAt(std::string_view s, std::size_t i);

// The same as a length: the sequence's byte count with `cp` set, or 0 when
// the bytes at s[i] are not valid UTF-8 (cp is then unspecified).
std::size_t decode(std::string_view s, std::size_t i, char32_t& cp);

// Appends the UTF-8 form of `cp` (which must be a Unicode scalar value).
void append(std::string& out, char32_t cp);

// The first fault of `s` (fault none when the whole text is valid).
Decoded firstFault(std::string_view s);
bool isValid(std::string_view s);

// Byte length of the first `limit` characters of `s`; a sequence is never
// split. A byte that starts no valid sequence counts as one character.
std::size_t prefixLength(std::string_view s, std::size_t limit);

}  // namespace vellari::utf8
