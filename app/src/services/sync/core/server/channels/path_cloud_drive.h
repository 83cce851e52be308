// The channel of every drive that addresses files by path: the
// storage-target operations written once over DriveClient, with what differs
// between the drives in one row of data per provider.
#pragma once

#include "services/sync/core/server/channels/base.h"
#include "services/sync/core/server/channels/channels.h"
#include "services/sync/core/server/channels/storage_client.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vellari {

struct PathCloudDriveProvider;

// Builds a drive's client on the channel's configuration. A configuration
// without a key the client needs raises a ClientConfigFailure, which fails
// the operation that builds the client; any other failure is mapped as
// "createClient".
using DriveClientFactory =
    std::function<std::unique_ptr<DriveClient>(const Json& config, const PathCloudDriveProvider& provider)>;

// What sets one drive apart from the others.
struct PathCloudDriveProvider {
  // The class name of the channel, for logs and tests ("WebDAVChannel").
  std::string channelName;
  // The drive's label ("webdav", "google_drive", ...): a failed probe logs
  // label + " service err: ". The drive's registered row carries this label.
  std::string providerLabel;
  // The message of a missing required configuration key; "{keys}" becomes
  // the aliases joined by "/". The client's ConfigReader uses it.
  std::string configKeysError = "Missing config: {keys}";
  DriveClientFactory makeClient;
  // True when the client's getObjectRanges asks for all the ranges in one
  // request (the channel's readsRangesTogether).
  bool readsRangesTogether = false;
};

class PathCloudDriveChannel : public BaseChannel {
 public:
  PathCloudDriveChannel(Json config, std::string origin, std::string accountId,
                        std::shared_ptr<const PathCloudDriveProvider> provider,
                        std::optional<std::string> providerLabel = std::nullopt);

  const PathCloudDriveProvider& provider() const { return *provider_; }
  const std::string& providerLabel() const { return providerLabel_; }

  // A new client on the configuration. A missing key (a ClientConfigFailure)
  // goes to the operation's own guard; any other failure is mapped as
  // "createClient" (no path).
  std::unique_ptr<DriveClient> getClient() const;

  // The file in the kind asked for (parseObjectResponse; none counts as
  // JSON), or nothing. Bytes and streams are the client's bytes, without a
  // further copy.
  Task<ChannelFile> getFile(std::string path, std::optional<ChannelResponseType> responseType = std::nullopt) override;
  // Through the client's getObjectInto.
  Task<bool> getFileInto(std::string path, std::shared_ptr<ByteSink> sink) override;
  Task<void> updateFile(std::string path, Bytes bytes) override;
  Task<void> updateFileFromFile(std::string path, std::string localFile) override;
  // Through the client's putFile, which reads the source as it sends it.
  Task<StoredFileReport> uploadFileFromFile(std::string path, UploadSource source) override;
  // Through the client's getObjectRange.
  Task<std::optional<Bytes>> getFileRange(std::string path, std::uint64_t offset, std::uint64_t length) override;
  // As the provider row says.
  bool readsRangesTogether() const override;
  // Through the client's getObjectRanges.
  Task<std::optional<std::vector<Bytes>>> getFileRanges(std::string path, std::vector<ByteRange> ranges) override;
  Task<void> delFile(std::string path) override;
  Task<void> removeDir(std::string path) override;
  Task<bool> ping(std::string path) override;

 private:
  ChannelErrorOptions options(const std::string& path) const;
  std::shared_ptr<const PathCloudDriveProvider> provider_;
  std::string providerLabel_;
};

// A builder of the drive's channels.
ChannelBuilder pathCloudDriveChannelBuilder(PathCloudDriveProvider provider);
// The drive's row for registerChannelKind: its channel name as the kind, its
// provider label as the label, and the origins it serves.
ChannelKindRow pathCloudDriveChannelKind(PathCloudDriveProvider provider, std::vector<std::string> origins);

}  // namespace vellari
