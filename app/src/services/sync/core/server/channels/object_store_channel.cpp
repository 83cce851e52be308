/*
 * Carries out file operations on an object store through a client built anew inside the operation.
 * The usual path is a local coroutine that does the work, error options derived from the provider
 * row, and the base class's guard, which runs the one under the other. A probe takes its own way,
 * through the base class's probe. Apart from its base, a channel holds just the provider row,
 * which is immutable and shared by the channels of one builder; the free functions at the end make
 * that builder and its registration row.
 */
#include "services/sync/core/server/channels/object_store_channel.h"

#include "services/sync/core/server/channels/response_kind.h"
#include "utils/utils.h"

#include <stdexcept>

namespace vellari {

// The provider is dereferenced without a check in every operation, so it must not be null.
ObjectStoreChannel::ObjectStoreChannel(Json config, std::string origin, std::string accountId,
                                       std::shared_ptr<const ObjectStoreProvider> provider)
    : BaseChannel(std::move(config), std::move(origin), std::move(accountId)), provider_(std::move(provider)) {}

ChannelErrorOptions ObjectStoreChannel::options(const std::string& path, bool write) const {
  ChannelErrorOptions o;
  o.path = path;
  o.fallbackCode = provider_->fallbackCode;
  // Set for writes alone, so a 404 while reading or deleting is never reported under the code that
  // stands for a missing bucket.
  if (write) o.notFoundCode = provider_->writeNotFoundCode;
  return o;
}

std::unique_ptr<ObjectStoreClient> ObjectStoreChannel::getClient() const {
  return buildClient<ObjectStoreClient>([this] {
    // Calling an empty std::function would throw std::bad_function_call; this failure names the
    // provider instead. It is thrown inside buildClient, so it is mapped like a configuration
    // failure.
    if (!provider_->makeClient) throw std::logic_error(provider_->channelName + " has no client");
    return provider_->makeClient(config(), *provider_);
  });
}

Task<ChannelFile> ObjectStoreChannel::getFile(std::string path, std::optional<ChannelResponseType> responseType) {
  // The body captures the parameters by reference. They live in this coroutine's frame, so the
  // body must be awaited here and must not be handed on to run after the method ends.
  auto body = [&]() -> Task<ChannelFile> {
    auto client = getClient();
    if (responseType == ChannelResponseType::bytes || responseType == ChannelResponseType::stream) {
      auto received = std::make_shared<BytesSink>();
      bool found = co_await client->getObjectInto(path, received);
      // Checked before the sink is emptied: a missing object gives monostate, while an existing
      // object of zero bytes gives an empty Bytes.
      if (!found) co_return std::monostate{};
      co_return received->take();
    }
    // Reached for the other kinds and when no kind was asked for; the content is fetched whole and
    // then converted.
    std::optional<Bytes> content = co_await client->getObject(path, responseType);
    co_return parseObjectResponse(std::move(content), responseType);
  };
  ChannelErrorOptions o = options(path, false);
  ChannelFile file = co_await guard("getFile", std::move(o), body);
  co_return file;
}

Task<bool> ObjectStoreChannel::getFileInto(std::string path, std::shared_ptr<ByteSink> sink) {
  auto body = [&]() -> Task<bool> {
    auto client = getClient();
    bool found = co_await client->getObjectInto(path, sink);
    co_return found;
  };
  ChannelErrorOptions o = options(path, false);
  // Uses the operation name of getFile, so failures of both ways of reading carry the same name.
  bool found = co_await guard("getFile", std::move(o), body);
  co_return found;
}

Task<void> ObjectStoreChannel::updateFile(std::string path, Bytes bytes) {
  auto body = [&]() -> Task<void> {
    auto client = getClient();
    // The bytes are moved out of the parameter rather than copied, so the body is good for a
    // single run.
    co_await client->putObject(path, std::move(bytes));
  };
  ChannelErrorOptions o = options(path, true);
  co_await guard("updateFile", std::move(o), body);
}

Task<void> ObjectStoreChannel::updateFileFromFile(std::string path, std::string localFile) {
  auto body = [&]() -> Task<void> {
    auto client = getClient();
    // Opened inside the guarded body, so a failure to make the source is treated like a failure of
    // the upload itself.
    UploadSource source(localFile);
    co_await client->putFile(std::move(source), path);
  };
  ChannelErrorOptions o = options(path, true);
  co_await guard("updateFileFromFile", std::move(o), body);
}

Task<std::optional<Bytes>> ObjectStoreChannel::getFileRange(std::string path, std::uint64_t offset,
                                                             std::uint64_t length) {
  auto body = [&]() -> Task<std::optional<Bytes>> {
    auto client = getClient();
    std::optional<Bytes> range = co_await client->getObjectRange(path, offset, length);
    co_return range;
  };
  ChannelErrorOptions o = options(path, false);
  std::optional<Bytes> range = co_await guard("getFileRange", std::move(o), body);
  co_return range;
}

Task<StoredFileReport> ObjectStoreChannel::uploadFileFromFile(std::string path, UploadSource source) {
  auto body = [&]() -> Task<StoredFileReport> {
    auto client = getClient();
    // A client that reports no MD5 leaves the optional empty, and the report passes that on
    // unchanged.
    std::optional<std::string> md5 = co_await client->putFileReportingMd5(source, path);
    co_return StoredFileReport{md5};
  };
  ChannelErrorOptions o = options(path, true);
  StoredFileReport report = co_await guard("updateFileFromFile", std::move(o), body);
  co_return report;
}

Task<void> ObjectStoreChannel::delFile(std::string path) {
  auto body = [&]() -> Task<void> {
    auto client = getClient();
    // Deletion goes through the client's batch call, here with a list of one key.
    std::vector<std::string> keys(1, path);
    co_await client->delObjects(std::move(keys));
  };
  ChannelErrorOptions o = options(path, false);
  co_await guard("delFile", std::move(o), body);
}

Task<void> ObjectStoreChannel::removeDir(std::string path) {
  auto body = [&]() -> Task<void> {
    auto client = getClient();
    std::vector<ListedObject> listed = co_await client->listDir(path);
    // Listed keys never begin with "/"; the clients drop one from the prefix.
    std::string dir = path.rfind('/', 0) == 0 ? path.substr(1) : path;
    // Filtering comes before any deletion. With path "/u1" the directory is "u1": a listed
    // "u1/a.json" is kept for deletion, and "u10/a.json" is left alone.
    std::vector<std::string> keys;
    for (const auto& object : listed) {
      // The listing is by bare prefix: "u1" also lists "u10/...".
      if (isKeyInDir(object.key, dir)) keys.push_back(object.key);
    }
    // An empty or absent directory ends here as a success, with no delete request sent.
    if (!keys.empty()) co_await client->delObjects(std::move(keys));
  };
  ChannelErrorOptions o = options(path, false);
  co_await guard("removeDir", std::move(o), body);
}

Task<bool> ObjectStoreChannel::ping(std::string path) {
  bool ok = co_await probe(path, provider_->tag);
  co_return ok;
}

ChannelBuilder objectStoreChannelBuilder(ObjectStoreProvider provider) {
  // One shared copy of the row serves every channel the builder makes. The lambda owns a reference
  // to it, so the row outlives both the registration and the builder's caller.
  auto row = std::make_shared<const ObjectStoreProvider>(std::move(provider));
  return [row](const ChannelBuildArgs& args) -> std::shared_ptr<BaseChannel> {
    return std::make_shared<ObjectStoreChannel>(args.config, args.origin, args.accountId, row);
  };
}

ChannelKindRow objectStoreChannelKind(ObjectStoreProvider provider, std::vector<std::string> origins) {
  ChannelKindRow row;
  row.kind = provider.channelName;
  row.label = provider.tag;
  row.origins = std::move(origins);
  // Moves the provider away, so it has to come after the name and tag have been copied from it.
  row.builder = objectStoreChannelBuilder(std::move(provider));
  return row;
}

}  // namespace vellari
