// The lexical rules of request methods and header fields.
#pragma once

#include <string_view>

namespace vellari {

// True when `s` is an HTTP token (RFC 9110): one or more letters, digits or
// any of !#$%&'*+-.^_`|~. Header names and methods must be tokens.
bool isHttpToken(std::string_view s);
// True when a header value holds no CR, LF or NUL, which would end the field.
bool isSafeHeaderValue(std::string_view s);

}  // namespace vellari
