/*
 * Puts header values and queries into one fixed spelling, so that equal requests sign equally.
 */
#include "plugins/signing/canonical.h"

#include "utils/digest.h"
#include "utils/encoding.h"
#include "utils/text.h"

#include <algorithm>

namespace vellari::signing {

std::string collapseWhiteSpace(std::string_view value) {
  std::string out;
  bool blank = false;
  for (char c : trimAscii(value)) {
    if (isAsciiSpace(c)) {
      blank = true;
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

std::string canonicalQueryString(const QueryPairs& query) {
  QueryPairs encoded;
  encoded.reserve(query.size());
  for (const auto& [name, value] : query) encoded.emplace_back(percentEncode(name), percentEncode(value));
  // Sorted after encoding, which can change the order: "é" becomes "%C3%A9" and then comes before
  // "a".
  std::sort(encoded.begin(), encoded.end());
  std::string out;
  for (const auto& [name, value] : encoded) {
    // Each pair adds at least "=", so only the first finds `out` empty.
    if (!out.empty()) out += '&';
    out += name + '=' + value;
  }
  return out;
}

}  // namespace vellari::signing
