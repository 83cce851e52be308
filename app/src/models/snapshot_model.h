// Snapshots of a collection (folders, pages or widgets of one account): for
// every item its id and update time, as the sync engine compares them.
#pragma once

#include "models/mapper_exception.h"
#include "utils/exception.h"

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace vellari {

// One item of a snapshot. The update time is the row's UTC text, compared
// only for equality.
struct SnapshotModel {
  std::string id;
  std::string utime;

  // {"id", "utime"}.
  Json toMap() const;
  std::string toJson() const;
  // Both keys are required texts; anything else raises MapperException.
  static SnapshotModel fromMap(const Json& map);
  // As fromMap; text that is not JSON raises the JSON reader's parse error.
  static SnapshotModel fromJson(const std::string& text);

  // "SnapshotModel(id: ..., utime: ...)", for logs.
  std::string toString() const;
  std::size_t hashCode() const;
  bool operator==(const SnapshotModel&) const = default;
};

// The snapshot of one collection, items in the order produced (row order,
// or the order stored in the file).
struct SnapshotStateModel {
  std::vector<SnapshotModel> snapshots;
  // Nothing interprets it; every snapshot the engine builds carries "1".
  std::string version = "1";

  // {"snapshots": [...], "version"}.
  Json toMap() const;
  std::string toJson() const;
  // "snapshots" is required; a missing or null "version" reads as "1".
  static SnapshotStateModel fromMap(const Json& map);
  static SnapshotStateModel fromJson(const std::string& text);

  std::string toString() const;
  std::size_t hashCode() const;
  bool operator==(const SnapshotStateModel&) const = default;
};

// Shared pieces of the sync records' JSON mapping.
namespace mapping {
// A required text under `field`; missing, null or another kind raises MapperException.
std::string requiredText(const Json& map, const char* type, const char* field);
// The items of a required list of snapshot objects under `field` of `type`.
std::vector<SnapshotModel> snapshotList(const Json& map, const char* type, const char* field);
Json snapshotListToJson(const std::vector<SnapshotModel>& list);
std::string snapshotListToString(const std::vector<SnapshotModel>& list);
std::size_t snapshotListHash(const std::vector<SnapshotModel>& list, std::size_t seed);
// The JSON kind's name as error texts show it ("String", "int", "List<dynamic>", ...).
std::string kindName(const Json& value);
// `text` decoded as a JSON object; other JSON raises MapperException.
Json objectFromJson(const std::string& text, const char* type);
std::size_t hashCombine(std::size_t seed, std::size_t value);
}  // namespace mapping

}  // namespace vellari

template <>
struct std::hash<vellari::SnapshotModel> {
  std::size_t operator()(const vellari::SnapshotModel& v) const { return v.hashCode(); }
};
template <>
struct std::hash<vellari::SnapshotStateModel> {
  std::size_t operator()(const vellari::SnapshotStateModel& v) const { return v.hashCode(); }
};
