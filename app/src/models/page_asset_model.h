// A file attached to a page, and the decoding helpers the records share.
#pragma once

#include "models/mapper_exception.h"
#include "utils/json_types.h"

#include <optional>
#include <stdexcept>
#include <string>

namespace vellari {

namespace mapper {
// Fails unless `map` is a JSON object.
void requireObject(const Json& map, const char* model);
std::string requireString(const Json& map, const char* model, const char* key);
std::optional<std::string> optionalString(const Json& map, const char* model, const char* key);
bool requireBool(const Json& map, const char* model, const char* key);
Json requireObjectField(const Json& map, const char* model, const char* key);
std::optional<Json> optionalObjectField(const Json& map, const char* model, const char* key);
Json parseText(const std::string& text, const char* model);
}  // namespace mapper

struct PageAssetModel {
  std::string id;
  // The file name shown.
  std::string name;
  // UTC, YYYY-MM-DD HH:MM:SS.
  std::string ctime;
  // The size in bytes as decimal text.
  std::string size;

  static PageAssetModel fromMap(const Json& map);
  static PageAssetModel fromJson(const std::string& text);
  Json toMap() const;
  std::string toJson() const;
  std::string toString() const;
  std::size_t hashCode() const;
  bool operator==(const PageAssetModel&) const = default;
};

// The mapper under the name the records' callers know.
struct PageAssetModelMapper {
  static PageAssetModel fromMap(const Json& map) { return PageAssetModel::fromMap(map); }
  static PageAssetModel fromJson(const std::string& text) { return PageAssetModel::fromJson(text); }
};

}  // namespace vellari
