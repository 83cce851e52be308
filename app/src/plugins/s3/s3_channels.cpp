#include "plugins/s3/s3_channels.h"

namespace vellari {

namespace {

using MakeS3Client = std::unique_ptr<S3CompatibleClient> (*)(Json, S3ProviderHosts, ObjectUploadLimits);

ObjectStoreProvider row(std::string channelName, std::string tag, MakeS3Client make, S3ProviderHosts hosts,
                        ObjectUploadLimits limits) {
  ObjectStoreProvider p;
  p.channelName = std::move(channelName);
  p.tag = std::move(tag);
  p.configKeysError = "error_s3_config_keys";
  p.makeClient = [make, hosts = std::move(hosts), limits](const Json& config,
                                                         const ObjectStoreProvider&) -> std::unique_ptr<ObjectStoreClient> {
    return make(config, hosts, limits);
  };
  return p;
}

}  // namespace

ObjectStoreProvider amazonS3Provider(S3ProviderHosts hosts, ObjectUploadLimits limits) {
  return row("AmazonS3Channel", "s3", &makeAmazonS3Client, std::move(hosts), limits);
}

ObjectStoreProvider googleCloudStorageProvider(S3ProviderHosts hosts, ObjectUploadLimits limits) {
  return row("GoogleCloudStorageChannel", "gcs", &makeGoogleCloudStorageClient, std::move(hosts), limits);
}

ObjectStoreProvider cloudflareR2Provider(S3ProviderHosts hosts, ObjectUploadLimits limits) {
  return row("CloudflareR2Channel", "r2", &makeCloudflareR2Client, std::move(hosts), limits);
}

}  // namespace vellari
