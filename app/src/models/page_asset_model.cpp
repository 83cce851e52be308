#include "models/page_asset_model.h"

#include "utils/exception.h"
#include "utils/json_text.h"

namespace vellari {

namespace mapper {

namespace {
[[noreturn]] void fail(const char* model, const char* key, const std::string& why) {
  throw MapperException(std::string("Failed to decode (") + model + ")." + key + ": " + why);
}
const Json* field(const Json& map, const char* key) {
  auto it = map.find(key);
  return it == map.end() ? nullptr : &*it;
}
std::string kind(const Json& v) {
  if (v.is_string()) return "String";
  if (v.is_boolean()) return "bool";
  if (v.is_number_integer()) return "int";
  if (v.is_number()) return "double";
  if (v.is_array()) return "List<dynamic>";
  if (v.is_object()) return "Map<String, dynamic>";
  return "Null";
}
void wrongKind(const char* model, const char* key, const char* want, const Json& v) {
  fail(model, key, std::string("Expected a value of type ") + want + ", but got type " + kind(v) + ".");
}
}  // namespace

void requireObject(const Json& map, const char* model) {
  if (!map.is_object()) {
    throw MapperException(std::string("Failed to decode (") + model +
                          "): Expected a value of type Map<String, dynamic>, but got type " +
                          kind(map) + ".");
  }
}

std::string requireString(const Json& map, const char* model, const char* key) {
  const Json* v = field(map, key);
  if (!v || v->is_null()) fail(model, key, std::string("Parameter ") + key + " is missing.");
  if (!v->is_string()) wrongKind(model, key, "String", *v);
  return v->get<std::string>();
}

std::optional<std::string> optionalString(const Json& map, const char* model, const char* key) {
  const Json* v = field(map, key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) wrongKind(model, key, "String", *v);
  return v->get<std::string>();
}

bool requireBool(const Json& map, const char* model, const char* key) {
  const Json* v = field(map, key);
  if (!v || v->is_null()) fail(model, key, std::string("Parameter ") + key + " is missing.");
  if (!v->is_boolean()) wrongKind(model, key, "bool", *v);
  return v->get<bool>();
}

Json requireObjectField(const Json& map, const char* model, const char* key) {
  const Json* v = field(map, key);
  if (!v || v->is_null()) fail(model, key, std::string("Parameter ") + key + " is missing.");
  if (!v->is_object()) wrongKind(model, key, "Map<String, dynamic>", *v);
  return *v;
}

std::optional<Json> optionalObjectField(const Json& map, const char* model, const char* key) {
  const Json* v = field(map, key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_object()) wrongKind(model, key, "Map<String, dynamic>", *v);
  return *v;
}

Json parseText(const std::string& text, const char* model) {
  try {
    return parseJsonText(text);
  } catch (const Json::parse_error& e) {
    throw MapperException(std::string("Failed to decode (") + model + "): " + e.what());
  }
}

}  // namespace mapper

PageAssetModel PageAssetModel::fromMap(const Json& map) {
  static constexpr const char* m = "PageAssetModel";
  mapper::requireObject(map, m);
  PageAssetModel a;
  a.id = mapper::requireString(map, m, "id");
  a.name = mapper::requireString(map, m, "name");
  a.ctime = mapper::requireString(map, m, "ctime");
  a.size = mapper::requireString(map, m, "size");
  return a;
}

PageAssetModel PageAssetModel::fromJson(const std::string& text) {
  return fromMap(mapper::parseText(text, "PageAssetModel"));
}

Json PageAssetModel::toMap() const {
  Json j = Json::object();
  j["id"] = id;
  j["name"] = name;
  j["ctime"] = ctime;
  j["size"] = size;
  return j;
}

std::string PageAssetModel::toJson() const { return toMap().dump(); }

std::string PageAssetModel::toString() const {
  return "PageAssetModel(id: " + id + ", name: " + name + ", ctime: " + ctime + ", size: " + size + ")";
}

std::size_t PageAssetModel::hashCode() const { return std::hash<std::string>()(toJson()); }

}  // namespace vellari
