/*
 * Takes a request's query apart, splitting at the raw "&" and "=" before it decodes, so that an
 * encoded "%26" stays inside its value.
 */
#include "support/http_query.h"

#include "utils/encoding.h"

namespace vellari::test {

std::string percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Needs two hex digits after the "%": "%2F" gives 2 * 16 + 15 = 47, a "/"; a cut-off "%2"
    // stays as it is.
    if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> rawQuery(const std::string& query) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t start = 0;
  while (start < query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    std::string pair = query.substr(start, end - start);
    std::size_t eq = pair.find('=');
    // Splits at the first "=" only, and skips the empty pairs of doubled "&".
    if (!pair.empty()) out.emplace_back(pair.substr(0, eq), eq == std::string::npos ? "" : pair.substr(eq + 1));
    start = end + 1;
  }
  return out;
}

std::map<std::string, std::string> decodedQuery(const LoopbackRequest& request) {
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : rawQuery(request.query())) out[percentDecode(name)] = percentDecode(value);
  return out;
}

}  // namespace vellari::test
