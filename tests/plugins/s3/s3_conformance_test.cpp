// The S3-compatible channels against s3rver behind the signature-checking
// proxy (tests/peers): every request the client signs is recomputed there
// with the official signer, so a wrong signature fails the suite.
#include "plugins/s3/s3_channels.h"
#include "support/channels/channel_conformance.h"
#include "support/channels/provider_http_faults.h"
#include "support/test_env.h"
#include "support/test_peers.h"

namespace vellari {
namespace {

namespace fs = std::filesystem;

class S3Harness : public test::ChannelHarness {
 public:
  // Every test gets a bucket of its own: tests run side by side on one peer.
  S3Harness(ObjectStoreProvider row, Json extra)
      : env_(*test::PeerEnv::load("s3")), extra_(std::move(extra)), bucket_(test::uniqueBucketName()) {
    provider_ = std::make_shared<const ObjectStoreProvider>(std::move(row));
    Json config = {{"endpoint", env_["VELLARI_S3_ENDPOINT"]}, {"bucket", bucket_},
                   {"region", env_["VELLARI_S3_REGION"]},     {"accessKeyId", env_["VELLARI_S3_ACCESS_KEY_ID"]},
                   {"accessKeySecret", env_["VELLARI_S3_SECRET_ACCESS_KEY"]}, {"usePathStyle", true}};
    S3CompatibleClient client(std::move(config));
    S3CompatibleClient::Request create;
    create.method = "PUT";
    test::run([&]() -> Task<void> { co_await client.request(std::move(create)); });
  }
  std::shared_ptr<BaseChannel> channel() override { return make(env_["VELLARI_S3_SECRET_ACCESS_KEY"]); }
  std::shared_ptr<BaseChannel> channelWithWrongPassword() override { return make("not-the-secret-key"); }
  void refuseNext(int status) override {
    faults_.answerStatusEveryTry(1, status,
                         "<Error><Code>Refused</Code><Message>status " + std::to_string(status) + "</Message></Error>");
  }
  std::vector<std::string> secrets() const override { return {env_["VELLARI_S3_SECRET_ACCESS_KEY"]}; }

 private:
  std::shared_ptr<BaseChannel> make(const std::string& secret) {
    Json config = {{"endpoint", env_["VELLARI_S3_ENDPOINT"]},
                   {"bucket", bucket_},
                   {"accessKeyId", env_["VELLARI_S3_ACCESS_KEY_ID"]},
                   {"accessKeySecret", secret}};
    for (const auto& [k, v] : extra_.items()) config[k] = v;
    if (config.contains("virtualHosted")) {
      // The proxy serves <bucket>.localhost as the bucket.
      std::string endpoint = env_["VELLARI_S3_ENDPOINT"];
      endpoint.replace(endpoint.find("127.0.0.1"), 9, "localhost");
      config["endpoint"] = endpoint;
      config.erase("virtualHosted");
    }
    return std::make_shared<ObjectStoreChannel>(std::move(config), "s3", "u1", provider_);
  }
  test::PeerEnv env_;
  Json extra_;
  std::string bucket_;
  test::ProviderHttpFaults faults_;
  std::shared_ptr<const ObjectStoreProvider> provider_;
};

// Smaller parts for the flavours, so that their multipart uploads run
// without a file of over 100 MiB each.
constexpr ObjectUploadLimits kSmallParts{8u << 20, 5u << 20};

test::ChannelConformanceParam param(std::string name, std::function<ObjectStoreProvider()> row, Json extra,
                                    ObjectUploadLimits limits) {
  test::ChannelConformanceParam p;
  p.name = std::move(name);
  p.makeHarness = [row, extra](const fs::path&) { return std::make_unique<S3Harness>(row(), extra); };
  p.chunkSize = limits.partSize;
  if (limits.singleRequestMax != ObjectUploadLimits{}.singleRequestMax) p.largeFileBytes = 3 * limits.partSize + 7;
  p.peer = "s3";
  return p;
}

VELLARI_PROVIDER_CHANNEL_CONFORMANCE(
    S3, param("amazon_s3", [] { return amazonS3Provider(); },
              {{"region", "us-east-1"}, {"usePathStyle", true}}, ObjectUploadLimits{}),
    param("minio_virtual_hosted", [] { return amazonS3Provider({}, kSmallParts); },
          {{"region", "us-east-1"}, {"forcePathStyle", "false"}, {"virtualHosted", true}}, kSmallParts),
    param("google_cloud_storage", [] { return googleCloudStorageProvider({}, kSmallParts); }, Json::object(),
          kSmallParts),
    param("cloudflare_r2", [] { return cloudflareR2Provider({}, kSmallParts); }, Json::object(), kSmallParts));

}  // namespace
}  // namespace vellari
