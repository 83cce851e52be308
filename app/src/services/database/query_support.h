// Shared pieces of the query routines: rows to records and the conditions
// that every routine adds.
#pragma once

#include "models/folder_model.h"
#include "models/page_model.h"
#include "services/database/database.h"

#include <string>
#include <vector>

namespace vellari {
struct SnapshotModel;
}

namespace vellari::dbq {

inline PageModel pageFromRow(PageTableData&& r) {
  PageModel p;
  p.id = std::move(r.id);
  p.uid = std::move(r.uid);
  p.pid = std::move(r.pid);
  p.pined = r.pined;
  p.type = std::move(r.type);
  p.content = std::move(r.content);
  p.content_snapshot = std::move(r.content_snapshot);
  p.text_content = std::move(r.text_content);
  p.external = std::move(r.external);
  p.ctime = std::move(r.ctime);
  p.utime = std::move(r.utime);
  return p;
}

inline FolderModel folderFromRow(FolderTableData&& r) {
  FolderModel f;
  f.id = std::move(r.id);
  f.uid = std::move(r.uid);
  f.pid = std::move(r.pid);
  f.ctime = std::move(r.ctime);
  f.utime = std::move(r.utime);
  f.title = std::move(r.title);
  f.pined = r.pined;
  f.external = std::move(r.external);
  return f;
}

// (id, utime) of the current account's rows of `table`, in table order.
Task<std::vector<SnapshotModel>> querySnapshots(std::string table);

// The ids of the account's pages below `parents`, level by level (pages
// whose pid is a parent, then pages below those, ...), each once and none of
// `seen`; a parent cycle ends the walk.
Task<std::vector<std::string>> pagesBelow(std::string uid, std::vector<std::string> parents,
                                          std::vector<std::string> seen);

// The top level of the trees: a null parent, or the parent text "root" that
// an emptied folder leaves on its pages.
inline constexpr const char* kRootParent = "root";
template <class Col>
SqlExpr isTopLevel(const Col& pid) {
  return pid.isNull() || pid.equals(kRootParent);
}

}  // namespace vellari::dbq
