/*
 * Finds and replaces header fields by name and reads an answer's slice of its body source into
 * text.
 */
#include "components/webview/utils/http_message.h"

#include "utils/text.h"

#include <algorithm>

namespace vellari {

std::optional<std::string> LocalHttpRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalsIgnoreCaseAscii(k, name)) return v;
  }
  return std::nullopt;
}

std::optional<std::string> LocalHttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalsIgnoreCaseAscii(k, name)) return v;
  }
  return std::nullopt;
}

// The lower-cased name is compared exactly, so replacing relies on stored names being lower case
// already; a replaced field keeps its place, a new one goes last.
void LocalHttpResponse::setHeader(std::string name, std::string value) {
  for (char& c : name) c = toLowerAscii(c);
  for (auto& [k, v] : headers) {
    if (k == name) {
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
}

std::string LocalHttpResponse::bodyText() const {
  // Covers HEAD answers, whose body pointer is null even when a length is set.
  if (!body || bodyLength <= 0) return {};
  Bytes bytes = readRange(*body, bodyOffset, static_cast<std::size_t>(bodyLength));
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace vellari
