// The Azure Blob channel against azurite, which checks every request's
// Shared Key signature itself.
#include "plugins/azure_blob/azure_blob_channel.h"
#include "support/channels/channel_conformance.h"
#include "support/channels/provider_http_faults.h"
#include "support/test_env.h"
#include "support/test_peers.h"

namespace vellari {
namespace {

namespace fs = std::filesystem;

// Builds channels for the conformance suite. The channels of one harness share its container and
// provider, so what one writes another can read.
class AzuriteHarness : public test::ChannelHarness {
 public:
  // Every test gets a container of its own: tests run side by side on one
  // peer.
  explicit AzuriteHarness(ObjectUploadLimits limits)
      : env_(*test::PeerEnv::load("azurite")),
        container_(test::uniqueBucketName()),
        provider_(std::make_shared<const ObjectStoreProvider>(azureBlobProvider(kAzureBlobPublicDomain, limits))) {
    // The container has to exist before a channel writes to it. config() reads env_ and
    // container_, which the initialiser list has already set when this body runs.
    AzureBlobStorageClient client(config(env_["VELLARI_AZURITE_KEY"]));
    AzureBlobStorageClient::Request create;
    create.method = "PUT";
    create.query = {{"restype", "container"}};
    test::run([&]() -> Task<void> { co_await client.request(std::move(create)); });
  }
  std::shared_ptr<BaseChannel> channel() override { return make(env_["VELLARI_AZURITE_KEY"]); }
  // A well-formed key that is not the account's.
  std::shared_ptr<BaseChannel> channelWithWrongPassword() override { return make("d3Jjgoxij1T6QS3tZWMlTA5tG7ZanI30"); }
  // The refusal also covers repeats of the request; otherwise a client that tries again would get
  // through.
  void refuseNext(int status) override {
    faults_.answerStatusEveryTry(1, status, "<?xml version=\"1.0\"?><Error><Code>Refused</Code></Error>");
  }
  std::vector<std::string> secrets() const override { return {env_["VELLARI_AZURITE_KEY"]}; }

 private:
  // Takes the key as a parameter, so that the channel with the wrong key differs from the good one
  // in nothing else.
  Json config(const std::string& key) const {
    return {{"endpoint", env_["VELLARI_AZURITE_ENDPOINT"]},
            {"accountName", env_["VELLARI_AZURITE_ACCOUNT"]},
            {"accountKey", key},
            {"container", container_}};
  }
  std::shared_ptr<BaseChannel> make(const std::string& key) {
    return std::make_shared<ObjectStoreChannel>(config(key), "azure_blob", "u1", provider_);
  }
  test::PeerEnv env_;
  std::string container_;
  std::shared_ptr<const ObjectStoreProvider> provider_;
  test::ProviderHttpFaults faults_;
};

test::ChannelConformanceParam param(std::string name, ObjectUploadLimits limits) {
  test::ChannelConformanceParam p;
  p.name = std::move(name);
  // The limits are captured by value because the suite calls this after param() has returned.
  p.makeHarness = [limits](const fs::path&) { return std::make_unique<AzuriteHarness>(limits); };
  p.chunkSize = limits.partSize;
  // With small blocks the file is 3 * 1 MiB + 7 = 3145735 bytes, just above the 3 MiB limit for
  // one request, so it goes up as three full blocks and one of 7 bytes. With the default limits
  // the suite's own size is kept.
  if (limits.singleRequestMax != ObjectUploadLimits{}.singleRequestMax) p.largeFileBytes = 3 * limits.partSize + 7;
  p.peer = "azurite";
  return p;
}

VELLARI_PROVIDER_CHANNEL_CONFORMANCE(AzureBlob, param("azure_blob", ObjectUploadLimits{}),
                            param("azure_blob_small_blocks", ObjectUploadLimits{3u << 20, 1u << 20}));

}  // namespace
}  // namespace vellari
