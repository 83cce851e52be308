/*
 * Checks methods and header values against fixed ASCII sets, independent of the locale.
 */
#include "net/http_token.h"

namespace vellari {

bool isHttpToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (alnum) continue;
    if (std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

bool isSafeHeaderValue(std::string_view s) {
  // The length 3 keeps the NUL in the set; without it the view would end there.
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

}  // namespace vellari
