#include "services/sync/core/server/channels/response_kind.h"

#include <stdexcept>
#include <string_view>

namespace vellari {

namespace {

// Strict UTF-8 (no overlong forms, no surrogates): the JSON encoder refuses
// anything else.
bool isValidUtf8Text(std::string_view s) {
  Json probe = std::string(s);
  try {
    (void)probe.dump();
  } catch (const Json::type_error&) {
    return false;
  }
  return true;
}

std::string_view trimAscii(std::string_view s) {
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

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
  if (!isValidUtf8Text(*body)) throw std::invalid_argument("FormatException: Invalid UTF-8 byte in the response body");
  if (responseType == ChannelResponseType::plain || !looksLikeJson(*body)) return Json(std::move(*body));
  Json decoded = Json::parse(*body, nullptr, false);
  if (decoded.is_discarded()) return Json(std::move(*body));
  return decoded;
}

}  // namespace vellari
