// The relative layout of an account's files under its base directory; the
// same layout serves the local disk and the storage target.
#pragma once

#include "runtime/task.h"

#include <string>

namespace vellari {

class BasePathService {
 public:
  virtual ~BasePathService() = default;

  // The base directory of account `uid`. Fails with an AppException
  // ("invalid_path_component") when uid is not one file-name component.
  virtual Task<std::string> getBasePath(std::string uid) = 0;
  // Creates the directory with all missing parents (private to the user).
  // An existing directory is left alone.
  virtual Task<void> ensureDirExists(std::string path);

  Task<std::string> getSyncManifestPath(std::string uid);
  Task<std::string> getPageSnapshotPath(std::string uid);
  Task<std::string> getPageAssetSnapshotPath(std::string uid);
  Task<std::string> getFolderSnapshotPath(std::string uid);
  Task<std::string> getWidgetSnapshotPath(std::string uid);
  Task<std::string> getWidgetDataPath(std::string uid);
  Task<std::string> getFolderDataPath(std::string uid);
  Task<std::string> getPagesBaseDir(std::string uid);
  Task<std::string> getPageDirPath(std::string uid, std::string pageId);
  Task<std::string> getPageDataPath(std::string uid, std::string pageId);
  Task<std::string> getPageAssetsDirPath(std::string uid, std::string pageId);

 private:
  Task<std::string> fileUnder(std::string uid, const char* dir, const char* file);
};

// True when `id` is one non-empty file-name component: not "." or "..", and
// without "/", "\" or NUL.
bool isSafePathComponent(const std::string& id);
// Throws AppException("invalid_path_component", "<what> is not a valid file
// name: ...") unless isSafePathComponent(id).
void requireSafePathComponent(const std::string& id, const char* what);

}  // namespace vellari
