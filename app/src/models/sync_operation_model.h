// What one side of a sync has to do to reach the other: the items to insert,
// update and delete.
#pragma once

#include "models/snapshot_model.h"

#include <optional>

namespace vellari {

// An insert or update entry carries the id and update time of the side that
// has the item; a delete entry those of the base snapshot.
struct SyncOperationModel {
  std::vector<SnapshotModel> insert;
  std::vector<SnapshotModel> update;
  std::vector<SnapshotModel> delete_;

  // {"insert", "update", "delete"}; used for log texts only.
  Json toMap() const;
  std::string toJson() const;
  // All three lists are required.
  static SyncOperationModel fromMap(const Json& map);
  static SyncOperationModel fromJson(const std::string& text);

  // A copy with the given lists replaced.
  SyncOperationModel copyWith(std::optional<std::vector<SnapshotModel>> insert = std::nullopt,
                              std::optional<std::vector<SnapshotModel>> update = std::nullopt,
                              std::optional<std::vector<SnapshotModel>> delete_ = std::nullopt) const;

  std::string toString() const;
  std::size_t hashCode() const;
  bool operator==(const SyncOperationModel&) const = default;
};

}  // namespace vellari

template <>
struct std::hash<vellari::SyncOperationModel> {
  std::size_t operator()(const vellari::SyncOperationModel& v) const { return v.hashCode(); }
};
