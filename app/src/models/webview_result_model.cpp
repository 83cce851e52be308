/*
 * Converts a command's reply between JSON and its struct, passing `data` through unchanged
 * whatever its JSON kind.
 */
#include "models/webview_result_model.h"

namespace vellari {

WebviewResultModel WebviewResultModel::fromMap(const Json& map) {
  static constexpr const char* m = "WebviewResultModel";
  mapper::requireObject(map, m);
  WebviewResultModel r;
  r.error = mapper::optionalString(map, m, "error");
  auto it = map.find("data");
  // A missing key and an explicit null both become null, so after reading they cannot be told
  // apart.
  r.data = it == map.end() ? Json() : *it;
  return r;
}

WebviewResultModel WebviewResultModel::fromJson(const std::string& text) {
  return fromMap(mapper::parseText(text, "WebviewResultModel"));
}

Json WebviewResultModel::toMap() const {
  Json j = Json::object();
  j["error"] = error ? Json(*error) : Json();
  j["data"] = data;
  return j;
}

std::string WebviewResultModel::toJson() const { return toMap().dump(); }

std::string WebviewResultModel::toString() const {
  return "WebviewResultModel(error: " + (error ? *error : std::string("null")) +
         ", data: " + data.dump() + ")";
}

// Hashes the written JSON because `data` can be of any kind; the cost grows with its size.
std::size_t WebviewResultModel::hashCode() const { return std::hash<std::string>()(toJson()); }

}  // namespace vellari
