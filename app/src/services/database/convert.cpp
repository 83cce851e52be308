#include "services/database/convert.h"

#include "utils/json_runs.h"

namespace vellari {

std::string MapConverter::toSql(const JsonMap& map) {
  if (!map.is_object()) throw JsonMapTypeError("a JSON-map column needs an object, not " +
                                               std::string(map.type_name()));
  // Strict UTF-8: a text that cannot be written as JSON fails the statement.
  return map.dump();
}

JsonMap MapConverter::fromSql(const std::string& text) {
  JsonMap value = parseJson(text);
  if (!value.is_object()) {
    throw JsonMapTypeError("type '" + std::string(value.type_name()) +
                           "' is not a subtype of type 'Map<String, dynamic>'");
  }
  return value;
}

}  // namespace vellari
