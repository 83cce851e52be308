#include "services/sync/target/folder.h"

#include "utils/exception.h"

namespace vellari {

namespace {
[[noreturn]] void notBuilt() { throw AppException("sync_unexpected_err", "not implemented yet"); }
}  // namespace

FolderSync::FolderSync(EntitySyncContext context) : context_(context) {}

Task<void> FolderSync::sync() {
  notBuilt();
  co_return;
}
Task<ResolvedOperation> FolderSync::prepareSyncOperation() {
  notBuilt();
  co_return ResolvedOperation{};
}
Task<void> FolderSync::applyServerOperationToLocal(ResolvedOperation) {
  notBuilt();
  co_return;
}
Task<void> FolderSync::applyLocalOperationToServer() {
  notBuilt();
  co_return;
}

}  // namespace vellari
