// The storage target of accounts whose channel origin is iCloud ("4"): the
// files live in the app's iCloud container, moved whole between a local
// temporary file and a container-relative path by the platform.
#pragma once

#include "services/sync/core/server/channels/base.h"

#include <chrono>
#include <string>

namespace vellari {

// The container the host's entitlements name.
inline constexpr const char* kICloudContainerId = "iCloud.com.brightquarry.pembrik";

// True when `relativePath` is one or more "/"-separated segments, each 1 to
// 255 bytes without ":" or "/" and not beginning with ".".
bool isValidICloudRelativePath(const std::string& relativePath);

// True when a platform failure means that the container file does not exist:
// the code "E_FNF", or a "Code=4" or "Code=257" in its text (as a whole
// number: "Code=40" or "Code=4097" are other failures).
bool isICloudNotFoundError(std::exception_ptr error);

class AppleCloudChannel : public BaseChannel {
 public:
  explicit AppleCloudChannel(std::string accountId, Json config = Json::object(), std::string origin = "4");

  // Bytes for bytes, plain and stream; the decoded JSON value otherwise.
  // Nothing when the container has no such file; no temporary file is left.
  Task<ChannelFile> getFile(std::string path, std::optional<ChannelResponseType> responseType = std::nullopt) override;
  Task<void> updateFile(std::string path, Bytes bytes) override;
  Task<void> updateFileFromFile(std::string path, std::string localFile) override;
  // It is not an error if the file did not exist.
  Task<void> delFile(std::string path) override;
  // Removes the container entry at `path`, a folder with everything in it;
  // it is not an error if there was none.
  Task<void> removeDir(std::string path) override;
  Task<bool> ping(std::string path) override;

  // The platform's temporary directory, "/" and `path`, parents created.
  // `path` must be a valid relative path (checked first).
  static std::string getTempPath(const std::string& path);
  // Deletes the file when it exists; ignores every failure.
  static void deleteTempFile(const std::string& localPath);

  // The longest wait for the end of a transfer once it has started (30 s).
  static std::chrono::steady_clock::duration transferTimeout();
  static void setTransferTimeoutForTests(std::optional<std::chrono::steady_clock::duration> timeout);

 private:
  Task<void> upload(std::string localPath, std::string relativePath, const char* listenerLog);
};

}  // namespace vellari
