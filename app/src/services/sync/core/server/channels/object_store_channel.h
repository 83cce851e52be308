// The channel of every object store: the storage-target operations written
// once over ObjectStoreClient, with what differs between the stores in one
// row of data per provider.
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

struct ObjectStoreProvider;

// Builds a provider's client on the channel's configuration. It may fail (a
// configuration its normalisation rejects); the channel maps that failure as
// "createClient".
using ObjectStoreClientFactory =
    std::function<std::unique_ptr<ObjectStoreClient>(const Json& config, const ObjectStoreProvider& provider)>;

// What sets one object store apart from the others.
struct ObjectStoreProvider {
  // The class name of the channel, for logs and tests ("AmazonS3Channel").
  std::string channelName;
  // The ping log line's tag: a failed probe logs tag + " service err: ".
  std::string tag;
  // The code of a failure that is not an AppException, on every operation
  // (else "sync_remote_service_err").
  std::optional<std::string> fallbackCode;
  // The code of a 404 on updateFile and updateFileFromFile (a missing
  // bucket).
  std::optional<std::string> writeNotFoundCode;
  // The translation whose "{keys}" names the aliases of a missing required
  // configuration key; the client's ConfigReader uses it.
  std::string configKeysError;
  ObjectStoreClientFactory makeClient;
};

class ObjectStoreChannel : public BaseChannel {
 public:
  ObjectStoreChannel(Json config, std::string origin, std::string accountId,
                     std::shared_ptr<const ObjectStoreProvider> provider);

  const ObjectStoreProvider& provider() const { return *provider_; }

  // A new client on the configuration; a failure is mapped as "createClient"
  // (no path).
  std::unique_ptr<ObjectStoreClient> getClient() const;

  // The object in the kind asked for (parseObjectResponse), or nothing.
  // Bytes and streams are received through the client's getObjectInto,
  // without a further copy.
  Task<ChannelFile> getFile(std::string path, std::optional<ChannelResponseType> responseType = std::nullopt) override;
  // Through the client's getObjectInto.
  Task<bool> getFileInto(std::string path, std::shared_ptr<ByteSink> sink) override;
  Task<void> updateFile(std::string path, Bytes bytes) override;
  Task<void> updateFileFromFile(std::string path, std::string localFile) override;
  // Through the client's putFileReportingMd5.
  Task<StoredFileReport> uploadFileFromFile(std::string path, UploadSource source) override;
  // A ranged GET through the client.
  Task<std::optional<Bytes>> getFileRange(std::string path, std::uint64_t offset, std::uint64_t length) override;
  Task<void> delFile(std::string path) override;
  // Lists `path` as a bare prefix, decodes the listed keys and deletes those
  // equal to `path` or below `path` + "/", in listing order.
  Task<void> removeDir(std::string path) override;
  Task<bool> ping(std::string path) override;

 private:
  ChannelErrorOptions options(const std::string& path, bool write) const;
  std::shared_ptr<const ObjectStoreProvider> provider_;
};

// A builder of the provider's channels.
ChannelBuilder objectStoreChannelBuilder(ObjectStoreProvider provider);
// The provider's row for registerChannelKind: its channel name as the kind,
// its tag as the label, and the origins it serves.
ChannelKindRow objectStoreChannelKind(ObjectStoreProvider provider, std::vector<std::string> origins);

}  // namespace vellari
