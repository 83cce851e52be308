/*
 * Builds storage keys from a fixed prefix and a checked account id. With directory creation turned
 * into a no-op, the inherited getters give the same relative paths without touching the local
 * disk.
 */
#include "services/pathservice/remote/remote.h"

namespace vellari {

namespace {
constexpr const char* kRemotePrefix = "vellari/DATA/";
}

Task<std::string> RemotePathService::getBasePath(std::string uid) {
  requireSafePathComponent(uid, "account id");
  co_return kRemotePrefix + uid;
}

Task<void> RemotePathService::ensureDirExists(std::string) { co_return; }

std::string RemotePathService::getPingPath(const std::string& accountId) {
  requireSafePathComponent(accountId, "account id");
  return kRemotePrefix + accountId + "/ping";
}

RemotePathService& remotePathService() {
  static RemotePathService* s = new RemotePathService();
  return *s;
}

}  // namespace vellari
