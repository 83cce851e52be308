#include "services/pathservice/local.h"

#include "vellari/platform/platform.h"
#include "utils/exception.h"

namespace vellari {

Task<std::string> LocalPathService::getAppDocumentsDirectory() {
  std::string dir = co_await appSupport_.get([this]() -> Task<std::string> {
    std::string path = platform::current().systemInfo->applicationSupportDirectory();
    if (path.empty()) {
      throw AppException("no_app_support_dir", "the platform gave no application-support directory");
    }
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    co_await ensureDirExists(path);
    co_return path;
  });
  co_return dir;
}

Task<std::string> LocalPathService::getBasePath(std::string uid) {
  // An empty or dotted id would name DATA itself or a directory outside it.
  requireSafePathComponent(uid, "account id");
  std::string root = co_await getAppDocumentsDirectory();
  co_return root + "/DATA/" + uid;
}

void LocalPathService::resetForTests() { appSupport_.reset(); }

LocalPathService& localPathService() {
  // Never destroyed: detached tasks may still use it while the process exits.
  static LocalPathService* service = new LocalPathService();
  return *service;
}

}  // namespace vellari
