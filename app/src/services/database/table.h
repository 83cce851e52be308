// The table declarations: each table's columns in order, with the C++ type
// that fixes the SQL type and nullability (std::optional = NULL allowed,
// bool = INTEGER with the 0/1 check, JsonMap = JSON-map text), and its key.
// database_g.h makes the row records, value sets and table classes from them.
#pragma once

#include "services/database/table_layer.h"

#define VL_PAGE_TABLE_COLUMNS(X)           \
  X(id, std::string)                       \
  X(pid, std::optional<std::string>)       \
  X(uid, std::string)                      \
  X(ctime, std::string)                    \
  X(utime, std::string)                    \
  X(pined, bool)                           \
  X(type, std::string)                     \
  X(text_content, std::optional<std::string>) \
  X(content, JsonMap)                      \
  X(content_snapshot, std::optional<JsonMap>) \
  X(external, std::optional<JsonMap>)
#define VL_PAGE_TABLE_KEY "id"

#define VL_FOLDER_TABLE_COLUMNS(X)   \
  X(id, std::string)                 \
  X(uid, std::string)                \
  X(pid, std::optional<std::string>) \
  X(ctime, std::string)              \
  X(utime, std::string)              \
  X(title, std::string)              \
  X(pined, bool)                     \
  X(external, std::optional<JsonMap>)
#define VL_FOLDER_TABLE_KEY "id"

#define VL_USER_TABLE_COLUMNS(X) \
  X(id, std::string)             \
  X(ctime, std::string)          \
  X(utime, std::string)          \
  X(data, JsonMap)
#define VL_USER_TABLE_KEY "id"

#define VL_WIDGET_TABLE_COLUMNS(X) \
  X(id, std::string)               \
  X(uid, std::string)              \
  X(ctime, std::string)            \
  X(utime, std::string)            \
  X(data, JsonMap)
#define VL_WIDGET_TABLE_KEY "id", "uid"
