/*
 * Runs file operations against drives addressed by path, through a DriveClient made anew for the
 * operation from the channel's configuration. Reads, writes and removals are local coroutines run
 * by the base class's guard, which receives the operation's name and path. The upload from a local
 * file name feeds into the one that takes a source, so both share one route. The provider row is
 * shared and immutable, while the label used for probing can differ from channel to channel.
 * Builder and registration functions close the file.
 */
#include "services/sync/core/server/channels/path_cloud_drive.h"

#include "services/sync/core/server/channels/response_kind.h"

#include <stdexcept>

namespace vellari {

PathCloudDriveChannel::PathCloudDriveChannel(Json config, std::string origin, std::string accountId,
                                             std::shared_ptr<const PathCloudDriveProvider> provider,
                                             std::optional<std::string> providerLabel)
    : BaseChannel(std::move(config), std::move(origin), std::move(accountId)),
      provider_(std::move(provider)),
      providerLabel_(providerLabel ? std::move(*providerLabel) : provider_->providerLabel) {}

ChannelErrorOptions PathCloudDriveChannel::options(const std::string& path) const {
  // The drives pass neither a fallback nor a not-found code.
  ChannelErrorOptions o;
  o.path = path;
  return o;
}

std::unique_ptr<DriveClient> PathCloudDriveChannel::getClient() const {
  return buildClient<DriveClient>([this] {
    // Raised within buildClient, so a row without a factory fails the same way as a factory that
    // throws.
    if (!provider_->makeClient) throw std::logic_error(provider_->channelName + " has no client");
    return provider_->makeClient(config(), *provider_);
  });
}

Task<ChannelFile> PathCloudDriveChannel::getFile(std::string path, std::optional<ChannelResponseType> responseType) {
  auto body = [&]() -> Task<ChannelFile> {
    auto client = getClient();
    // The content is held whole in memory whatever kind is asked for; getFileInto is the route
    // that writes to a sink instead.
    std::optional<Bytes> content = co_await client->getObject(path, responseType);
    co_return parseObjectResponse(std::move(content), responseType);
  };
  ChannelFile file = co_await guard("getFile", options(path), body);
  co_return file;
}

Task<bool> PathCloudDriveChannel::getFileInto(std::string path, std::shared_ptr<ByteSink> sink) {
  auto body = [&]() -> Task<bool> {
    auto client = getClient();
    bool found = co_await client->getObjectInto(path, sink);
    co_return found;
  };
  // Shares its operation name with getFile, so an error does not tell which of the two was called.
  bool found = co_await guard("getFile", options(path), body);
  co_return found;
}

Task<void> PathCloudDriveChannel::updateFile(std::string path, Bytes bytes) {
  auto body = [&]() -> Task<void> {
    auto client = getClient();
    co_await client->putObject(path, std::move(bytes));
  };
  co_await guard("updateFile", options(path), body);
}

Task<std::optional<Bytes>> PathCloudDriveChannel::getFileRange(std::string path, std::uint64_t offset,
                                                                std::uint64_t length) {
  auto body = [&]() -> Task<std::optional<Bytes>> {
    auto client = getClient();
    // An empty optional from the client is passed on as it is, distinct from a range holding zero
    // bytes.
    std::optional<Bytes> range = co_await client->getObjectRange(path, offset, length);
    co_return range;
  };
  std::optional<Bytes> range = co_await guard("getFileRange", options(path), body);
  co_return range;
}

// Comes from the provider row, so it is the same for every channel of one provider.
bool PathCloudDriveChannel::readsRangesTogether() const { return provider_->readsRangesTogether; }

Task<std::optional<std::vector<Bytes>>> PathCloudDriveChannel::getFileRanges(std::string path,
                                                                              std::vector<ByteRange> ranges) {
  auto body = [&]() -> Task<std::optional<std::vector<Bytes>>> {
    auto client = getClient();
    // Hands all ranges to the client in one call instead of looping over getFileRange. The client
    // may refer to the vector while suspended, as it stays in this coroutine's frame until the
    // guarded call ends.
    std::optional<std::vector<Bytes>> got = co_await client->getObjectRanges(path, ranges);
    co_return got;
  };
  // Failures go by the name of the single-range read.
  std::optional<std::vector<Bytes>> out = co_await guard("getFileRange", options(path), body);
  co_return out;
}

Task<void> PathCloudDriveChannel::updateFileFromFile(std::string path, std::string localFile) {
  // Made before the guard starts, so only the upload itself runs under the error mapping.
  UploadSource source(localFile);
  co_await uploadFileFromFile(std::move(path), std::move(source));
}

Task<StoredFileReport> PathCloudDriveChannel::uploadFileFromFile(std::string path, UploadSource source) {
  auto body = [&]() -> Task<void> {
    auto client = getClient();
    // The source is passed without being moved, and the client's call yields nothing to report, so
    // the result below is always an empty report.
    co_await client->putFile(source, path);
  };
  co_await guard("updateFileFromFile", options(path), body);
  co_return StoredFileReport{};
}

Task<void> PathCloudDriveChannel::delFile(std::string path) {
  auto body = [&]() -> Task<void> {
    auto client = getClient();
    co_await client->delObject(path);
  };
  co_await guard("delFile", options(path), body);
}

Task<void> PathCloudDriveChannel::removeDir(std::string path) {
  auto body = [&]() -> Task<void> {
    auto client = getClient();
    // The drive's client removes the folder itself; no listing or filtering of names takes place
    // here.
    co_await client->removeDir(path);
  };
  co_await guard("removeDir", options(path), body);
}

Task<bool> PathCloudDriveChannel::ping(std::string path) {
  // Uses the channel's own label, so a label given at construction replaces the provider's in the
  // probe.
  bool ok = co_await probe(path, providerLabel_);
  co_return ok;
}

ChannelBuilder pathCloudDriveChannelBuilder(PathCloudDriveProvider provider) {
  auto row = std::make_shared<const PathCloudDriveProvider>(std::move(provider));
  return [row](const ChannelBuildArgs& args) -> std::shared_ptr<BaseChannel> {
    // The label argument is optional: when it is empty, the constructor falls back to the
    // provider's label, and an empty string that is present is kept as given.
    return std::make_shared<PathCloudDriveChannel>(args.config, args.origin, args.accountId, row,
                                                   args.providerLabel);
  };
}

ChannelKindRow pathCloudDriveChannelKind(PathCloudDriveProvider provider, std::vector<std::string> origins) {
  ChannelKindRow row;
  row.kind = provider.channelName;
  row.label = provider.providerLabel;
  row.origins = std::move(origins);
  // Must stay after the copies of the name and label, because it gives the provider away.
  row.builder = pathCloudDriveChannelBuilder(std::move(provider));
  return row;
}

}  // namespace vellari
