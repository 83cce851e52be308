// An iCloud container backed by a local directory, for the iCloud channel's
// tests: container paths map to root/<container id>/<relative path>. The
// transfers complete on a thread of their own (as the platform's do), and a
// test can make them fail, never end, or report a platform error text.
#pragma once

#include "vellari/platform/icloud.h"

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vellari::test {

class FakeICloudContainer : public platform::ICloudContainer {
 public:
  explicit FakeICloudContainer(std::filesystem::path root);

  void upload(const std::string& containerId, const std::string& localPath, const std::string& relativePath,
              platform::ICloudTransferEvents events) override;
  void download(const std::string& containerId, const std::string& relativePath, const std::string& localPath,
                platform::ICloudTransferEvents events) override;
  void remove(const std::string& containerId, const std::string& relativePath,
              platform::VoidCompletion done) override;
  void exists(const std::string& containerId, const std::string& relativePath,
              platform::Completion<bool> done) override;

  std::filesystem::path fileOf(const std::string& containerId, const std::string& relativePath) const;

  // The platform error reported for a missing file (code, message).
  void setNotFoundError(std::string code, std::string message);
  // Every transfer from now on fails with this platform error.
  void failTransfers(std::optional<std::pair<std::string, std::string>> error);
  // Transfers from now on never report their end.
  void stallTransfers(bool stall);

  // Calls the platform received: "upload <path>", "download <path>", "remove <path>".
  std::vector<std::string> calls() const;

 private:
  void record(std::string call);
  std::filesystem::path root_;
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  std::pair<std::string, std::string> notFound_{"E_FNF", "The file doesn't exist. (NSCocoaErrorDomain Code=4)"};
  std::optional<std::pair<std::string, std::string>> failure_;
  bool stall_ = false;
};

}  // namespace vellari::test
