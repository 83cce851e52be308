// What a deletion that arrives from the target removes locally. Only the
// deleted rows themselves go, with the pages below them that this device has
// not changed since the last sync (the deleting device deleted those too and
// sends their deletions itself); every folder or page below them that this
// device created or changed since then survives, at the top level when its
// parent goes, and reaches the target on the next push.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vellari {

// One local folder or page: its id, parent and update time.
struct TreeRow {
  std::string id;
  std::optional<std::string> pid;
  std::string utime;
};

struct RemovalPlan {
  // Rows to delete (pages with their attached files), in the order of the
  // input rows.
  std::vector<std::string> folders;
  std::vector<std::string> pages;
  // Survivors whose parent goes: moved to the top level.
  std::vector<std::string> foldersToTop;
  std::vector<std::string> pagesToTop;
};

// `pageBase`: page id -> update time at the last sync. `deletedFolders` and
// `deletedPages` are the ids the target deleted; ids without a local row are
// left out of the plan. A parent cycle ends the walk.
RemovalPlan planRemoteDeletion(const std::vector<TreeRow>& folders, const std::vector<TreeRow>& pages,
                               const std::map<std::string, std::string>& pageBase,
                               const std::set<std::string>& deletedFolders,
                               const std::set<std::string>& deletedPages);

}  // namespace vellari
