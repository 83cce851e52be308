// A page: its record, JSON form, the attached files its content refers to,
// and the merge of a local page with the copy a sync brings.
#pragma once

#include "models/page_asset_model.h"

#include <optional>
#include <string>
#include <vector>

namespace vellari {

// The address by which page content refers to an attached file.
inline constexpr const char* kPageLocalFilePath = "/_vellari_pagelocalfile";
// "/_vellari_pagelocalfile?pageId=<pageId>&assetId=<assetId>", ids unescaped.
std::string pageLocalFileUrl(const std::string& pageId, const std::string& assetId);

struct PageModel {
  std::string id;
  std::string uid;
  // Parent folder or page; null at the top level.
  std::optional<std::string> pid;
  bool pined = false;
  std::string type;
  Json content = Json::object();
  // The content as last synchronised: the base of the three-way merge.
  std::optional<Json> content_snapshot;
  std::optional<std::string> text_content;
  std::optional<Json> external;
  std::string ctime;
  std::string utime;

  // Decodes a map with every required key of the right kind; fails with
  // MapperException otherwise.
  static PageModel fromMap(const Json& map);
  static PageModel fromJson(const std::string& text);
  // Keys id, uid, pid, pined, type, content, content_snapshot, text_content,
  // external, ctime, utime; nulls written as null.
  Json toMap() const;
  std::string toJson() const;
  std::string toString() const;
  std::size_t hashCode() const;
  bool operator==(const PageModel&) const = default;

  // A page with a new random id, empty content, external {} and times now.
  static PageModel createEmptyPage();
  // Every attached file the content refers to by a page-file address, each
  // asset id once, in the order of first reference. Never fails.
  std::vector<PageAssetModel> extractAssetsFromContent() const;
  // The ids of those files, in the same order.
  std::vector<std::string> extractAssetIdsFromContent() const;
  // The merge of this (local) page with `server`, both changed since the last
  // sync. The merged page carries a new update time, later than both inputs,
  // so that it reaches every device again; its content_snapshot is null.
  // Fails when either utime is not a date-time text.
  PageModel mergerFromServer(const PageModel& server) const;
};

struct PageModelMapper {
  static PageModel fromMap(const Json& map) { return PageModel::fromMap(map); }
  static PageModel fromJson(const std::string& text) { return PageModel::fromJson(text); }
};

// A time text later than both `a` and `b`: now when it is, else one second
// after the later of them. Fails when either is not a date-time text.
std::string utimeAfter(const std::string& a, const std::string& b);

}  // namespace vellari
