// Document storage in the app's iCloud container, by relative path.
#pragma once

#include "vellari/platform/completion.h"

#include <functional>
#include <string>

namespace vellari::platform {

// Progress of a transfer: 0 to 100. `done` reports the end of a transfer
// (with an error when it failed).
struct ICloudTransferEvents {
  std::function<void(double percent)> progress;
  std::function<void(std::exception_ptr error)> done;
};

// Implemented by the host where a container exists. A missing file fails
// with PlatformError("E_FNF", ...).
class ICloudContainer {
 public:
  virtual ~ICloudContainer() = default;
  ICloudContainer() = default;
  ICloudContainer(const ICloudContainer&) = delete;
  ICloudContainer& operator=(const ICloudContainer&) = delete;

  virtual void upload(const std::string& containerId, const std::string& localPath,
                      const std::string& relativePath, ICloudTransferEvents events) = 0;
  virtual void download(const std::string& containerId, const std::string& relativePath,
                        const std::string& localPath, ICloudTransferEvents events) = 0;
  virtual void remove(const std::string& containerId, const std::string& relativePath,
                      VoidCompletion done) = 0;
  virtual void exists(const std::string& containerId, const std::string& relativePath,
                      Completion<bool> done) = 0;
};

}  // namespace vellari::platform
