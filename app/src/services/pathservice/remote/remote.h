// The layout of an account's synced files on a storage target: the same
// relative paths as locally, under the key prefix "vellari/DATA/<uid>".
#pragma once

#include "services/pathservice/base.h"

namespace vellari {

class RemotePathService : public BasePathService {
 public:
  // "vellari/DATA/" + uid. Fails with "invalid_path_component" when uid is
  // not one file-name component, so a key never reaches another account.
  Task<std::string> getBasePath(std::string uid) override;
  // Keys need no directories.
  Task<void> ensureDirExists(std::string path) override;
  // "vellari/DATA/" + accountId + "/ping".
  static std::string getPingPath(const std::string& accountId);
};

// The one instance of the process.
RemotePathService& remotePathService();

}  // namespace vellari
