// The JSON-map column converter: a map of text keys to JSON values stored as
// the compact JSON text of that object.
#pragma once

#include "services/database/sql_connection.h"
#include "utils/exception.h"
#include "utils/json_types.h"

#include <optional>
#include <stdexcept>
#include <string>

namespace vellari {

// A JSON object (the members keep their order).
using JsonMap = Json;

// Valid JSON that is not an object where a map was expected.
class JsonMapTypeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class MapConverter {
 public:
  // Compact JSON text, members in the map's order. Fails when the value is
  // not an object.
  static std::string toSql(const JsonMap& map);
  // Decodes the text; a malformed text fails with the JSON parser's error, a
  // value other than an object with JsonMapTypeError.
  static JsonMap fromSql(const std::string& text);

  // The null-wrapping form of the nullable JSON-map columns.
  static std::optional<std::string> toSqlNullable(const std::optional<JsonMap>& map) {
    if (!map) return std::nullopt;
    return toSql(*map);
  }
  static std::optional<JsonMap> fromSqlNullable(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return fromSql(*text);
  }
};

}  // namespace vellari
