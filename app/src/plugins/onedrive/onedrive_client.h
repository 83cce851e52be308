// The OneDrive client: items by path under a drive root through Microsoft
// Graph version 1.0, by default the app's own folder ("special/approot").
// Files up to the single-request limit go up in one PUT; larger ones through
// an upload session in slices, one slice in memory at a time. Downloads
// follow the redirect to the pre-authenticated address the drive answers
// with; the bearer token never goes to that other host.
#pragma once

#include "plugins/cloud_drive/oauth_drive.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vellari {

// Where the client sends its requests; tests point both at loopback fakes.
// The Graph address comes from here only, never from the configuration: a
// configured "graphEndpoint" would send the account's token to any host.
struct OneDriveHosts {
  // The Graph base address with its version path.
  std::string graph = "https://graph.microsoft.com/v1.0";
  // The origin of the identity platform's token endpoint.
  std::string identity = kMicrosoftLoginOrigin;
};

struct OneDriveLimits {
  // Files up to this size go up in one request.
  std::uint64_t singleRequestMax = 262144000;  // 250 MiB
  // The slice of an upload session (a multiple of 320 KiB).
  std::size_t sliceSize = 10485760;  // 10 MiB
};

// What OneDrive reads from its configuration besides the OAuth keys.
struct OneDriveOptions : OAuthDriveOptions {
  // driveId: the drive, for a drive root other than the user's own.
  std::optional<std::string> driveId;
  // useAppFolder (useAppDataFolder); unset: the app folder unless a drive
  // is named.
  std::optional<bool> useAppFolder;
};

// OneDrive's table of keys: oauthDriveConfigKeys(oneDriveOAuthProfile())
// and its own.
const ConfigTable<OneDriveOptions>& oneDriveConfigKeys();

class OneDriveClient : public OAuthDriveClient {
 public:
  explicit OneDriveClient(OneDriveOptions options, OneDriveHosts hosts = {}, OneDriveLimits limits = {});
  // The options read through oneDriveConfigKeys().
  explicit OneDriveClient(const Json& config, OneDriveHosts hosts = {}, OneDriveLimits limits = {});

  Task<std::optional<Bytes>> getObject(std::string path, std::optional<ChannelResponseType> responseType) override;
  // The same download, its body handed to the sink while it arrives.
  Task<bool> getObjectInto(std::string path, std::shared_ptr<ByteSink> sink) override;
  // The Range header rides along the redirect to the pre-authenticated
  // address, which is where the drive honours it.
  Task<std::optional<Bytes>> getObjectRange(std::string path, std::uint64_t offset, std::uint64_t length) override;
  Task<void> putObject(std::string path, Bytes bytes) override;
  Task<void> putFile(UploadSource localFile, std::string path) override;
  Task<void> delObject(std::string path) override;
  Task<void> removeDir(std::string path) override;

  // The drive root: the app folder, "/drives/<driveId>/root" or the user's
  // own drive root, under the Graph base.
  std::string driveRootPath() const;
  // The item address of `path` (the drive root for an empty path).
  std::string itemPath(std::string_view path, bool alreadyNormalized = false) const;

 private:
  // The reply of the item's content download (the last hop of its
  // redirect), or nothing when there is no file at `path`.
  Task<std::optional<HttpResponse>> downloadContent(const std::string& path, DriveRequest options);
  Task<void> ensureParentDirs(const std::string& path);
  Task<std::string> createUploadSession(const std::string& path);
  Task<void> uploadLargeObject(std::string bytes, const std::string& path);
  Task<void> uploadLargeFile(const UploadSource& localFile, const std::string& path, std::uint64_t size);

  OneDriveHosts hosts_;
  OneDriveLimits limits_;
  // driveRootPath(), made when the client is built.
  std::string driveRoot_;
};

}  // namespace vellari
