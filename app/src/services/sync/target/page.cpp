#include "services/sync/target/page.h"

#include "utils/exception.h"

#include <algorithm>

namespace vellari {

namespace {
[[noreturn]] void notBuilt() { throw AppException("sync_unexpected_err", "not implemented yet"); }
}  // namespace

PageSync::PageSync(EntitySyncContext context) : context_(context) {}

Task<void> PageSync::sync() {
  notBuilt();
  co_return;
}
Task<ResolvedOperation> PageSync::prepareSyncOperation() {
  notBuilt();
  co_return ResolvedOperation{};
}
Task<void> PageSync::applyServerOperationToLocal(ResolvedOperation) {
  notBuilt();
  co_return;
}
Task<void> PageSync::_downloadMissingLocalAssets(ResolvedOperation) {
  notBuilt();
  co_return;
}
Task<void> PageSync::applyLocalOperationToServer(ResolvedOperation) {
  notBuilt();
  co_return;
}
PageAssetSnapshot PageSync::_buildPageAssetSnapshot(const std::vector<PageModel>& pages) {
  PageAssetSnapshot snapshot;
  for (const PageModel& page : pages) {
    std::vector<std::string> ids;
    for (const PageAssetModel& asset : page.extractAssetsFromContent()) ids.push_back(asset.id);
    if (ids.empty()) continue;
    std::sort(ids.begin(), ids.end());
    snapshot[page.id] = std::move(ids);
  }
  return snapshot;
}

}  // namespace vellari
