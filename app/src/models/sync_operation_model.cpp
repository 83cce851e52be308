/*
 * Carries the three lists of a sync step through JSON, log text and hash by handing each to the
 * shared snapshot helpers. Reading is all or nothing: the first missing or malformed list throws,
 * so no partly filled operation is returned.
 */
#include "models/sync_operation_model.h"

namespace vellari {

Json SyncOperationModel::toMap() const {
  Json j = Json::object();
  j["insert"] = mapping::snapshotListToJson(insert);
  j["update"] = mapping::snapshotListToJson(update);
  // `delete` is a C++ keyword, hence the member's underscore; the key has none and must match the
  // one in fromMap.
  j["delete"] = mapping::snapshotListToJson(delete_);
  return j;
}

std::string SyncOperationModel::toJson() const { return toMap().dump(); }

SyncOperationModel SyncOperationModel::fromMap(const Json& map) {
  SyncOperationModel op;
  op.insert = mapping::snapshotList(map, "SyncOperationModel", "insert");
  op.update = mapping::snapshotList(map, "SyncOperationModel", "update");
  op.delete_ = mapping::snapshotList(map, "SyncOperationModel", "delete");
  return op;
}

SyncOperationModel SyncOperationModel::fromJson(const std::string& text) {
  return fromMap(mapping::objectFromJson(text, "SyncOperationModel"));
}

SyncOperationModel SyncOperationModel::copyWith(std::optional<std::vector<SnapshotModel>> insertList,
                                                std::optional<std::vector<SnapshotModel>> updateList,
                                                std::optional<std::vector<SnapshotModel>> deleteList) const {
  SyncOperationModel op = *this;
  // Only an absent argument keeps the old list. An empty vector clears it, but a bare {} means
  // absent.
  if (insertList) op.insert = std::move(*insertList);
  if (updateList) op.update = std::move(*updateList);
  if (deleteList) op.delete_ = std::move(*deleteList);
  return op;
}

std::string SyncOperationModel::toString() const {
  return "SyncOperationModel(insert: " + mapping::snapshotListToString(insert) +
         ", update: " + mapping::snapshotListToString(update) +
         ", delete: " + mapping::snapshotListToString(delete_) + ")";
}

std::size_t SyncOperationModel::hashCode() const {
  // Each list's hash seeds the next, so moving an item from insert to update normally changes the
  // result.
  std::size_t h = mapping::snapshotListHash(insert, 1);
  h = mapping::snapshotListHash(update, h);
  return mapping::snapshotListHash(delete_, h);
}

}  // namespace vellari
