// A folder: its record, JSON form, creation and the merge with a synced copy.
#pragma once

#include "models/page_asset_model.h"

#include <optional>
#include <string>
#include <vector>

namespace vellari {

struct FolderModel {
  // A version-4 UUID.
  std::string id;
  std::string uid;
  std::string title;
  bool pined = false;
  // Sub-folders; the queries leave it null.
  std::optional<std::vector<FolderModel>> children;
  // Parent folder; null at the top level.
  std::optional<std::string> pid;
  std::optional<Json> external;
  std::string ctime;
  std::string utime;

  static FolderModel fromMap(const Json& map);
  static FolderModel fromJson(const std::string& text);
  // Keys id, uid, title, pined, children, pid, external, ctime, utime.
  Json toMap() const;
  std::string toJson() const;
  std::string toString() const;
  std::size_t hashCode() const;
  bool operator==(const FolderModel&) const = default;

  // A folder with a new UUID and times now; pined false and title "" when null.
  static FolderModel createNewFolder(std::optional<std::string> pid, std::optional<bool> pined,
                                     std::optional<std::string> title, std::string uid);
  // The merge of this (local) folder with `server`. When the server's copy is
  // newer its fields win and its external members are laid over the local
  // ones; when that keeps local members the server lacks, the merged folder
  // gets an update time later than both so that it reaches the server again.
  FolderModel mergerFromServer(const FolderModel& server) const;
};

struct FolderModelMapper {
  static FolderModel fromMap(const Json& map) { return FolderModel::fromMap(map); }
  static FolderModel fromJson(const std::string& text) { return FolderModel::fromJson(text); }
};

}  // namespace vellari
