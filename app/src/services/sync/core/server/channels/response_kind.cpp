/*
 * Turns a downloaded body into the content a caller asked for. The byte overload moves bytes and
 * streams straight out and passes the other kinds to the text overload. There the byte kinds leave
 * before the UTF-8 check, so binary content is not judged as text, and what remains becomes plain
 * text or decoded JSON.
 */
#include "services/sync/core/server/channels/response_kind.h"

#include "utils/json_text.h"
#include "utils/text.h"
#include "utils/utf8.h"

#include <stdexcept>
#include <string_view>

namespace vellari {

namespace {

// A look at the start, not a validation: "{oops" passes here, fails in the parser and comes back
// as text, while a blank body stays text.
bool looksLikeJson(std::string_view text) {
  std::string_view t = trimAscii(text);
  if (t.empty()) return false;
  if (t.front() == '{' || t.front() == '[' || t.front() == '"') return true;
  return t == "true" || t == "false" || t == "null";
}

}  // namespace

ChannelFile parseObjectResponse(std::optional<std::string> body, std::optional<ChannelResponseType> responseType) {
  if (!body) return std::monostate{};
  if (responseType == ChannelResponseType::bytes || responseType == ChannelResponseType::stream)
    return Bytes(body->begin(), body->end());
  if (!utf8::isValid(*body)) throw std::invalid_argument("FormatException: Invalid UTF-8 byte in the response body");
  if (responseType == ChannelResponseType::plain || !looksLikeJson(*body)) return Json(std::move(*body));
  // A reply nested deeper than the app reads is text that does not decode.
  try {
    return parseJsonText(*body);
  } catch (const Json::exception&) {
    return Json(std::move(*body));
  }
}

ChannelFile parseObjectResponse(std::optional<Bytes> body, std::optional<ChannelResponseType> responseType) {
  if (!body) return std::monostate{};
  if (responseType == ChannelResponseType::bytes || responseType == ChannelResponseType::stream)
    return std::move(*body);
  return parseObjectResponse(std::optional<std::string>(textOfBytes(*body)), responseType);
}

}  // namespace vellari
