/*
 * Turns one table of S3-compatible stores into provider rows and channel kinds for the
 * object-store channel. s3ChannelKinds walks the whole table, while the three named provider
 * functions look up their row by channel name. Each provider binds its row's client factory to the
 * given hosts and limits.
 */
#include "plugins/s3/s3_channels.h"

#include <stdexcept>

namespace vellari {

namespace {

// The result refers into the static table, so it stays valid after the call. A name without a row
// is a mistake in the program, not in a configuration, hence logic_error.
const S3Flavour& flavourNamed(const char* channelName) {
  for (const auto& f : s3Flavours())
    if (f.channelName == channelName) return f;
  throw std::logic_error(std::string("no S3 flavour ") + channelName);
}

}  // namespace

const std::vector<S3Flavour>& s3Flavours() {
  static const std::vector<S3Flavour> table = {
      {"AmazonS3Channel", "s3", {"6", "minio_s3"}, &makeAmazonS3Client},
      {"GoogleCloudStorageChannel", "gcs", {"10"}, &makeGoogleCloudStorageClient},
      {"CloudflareR2Channel", "r2", {"7"}, &makeCloudflareR2Client},
  };
  return table;
}

ObjectStoreProvider s3FlavourProvider(const S3Flavour& flavour, S3ProviderHosts hosts, ObjectUploadLimits limits) {
  ObjectStoreProvider p;
  p.channelName = flavour.channelName;
  p.tag = flavour.tag;
  p.configKeysError = flavour.configKeysError;
  // The function pointer is copied out of the row, so the provider does not depend on the
  // flavour's lifetime.
  p.makeClient = [make = flavour.makeClient, hosts = std::move(hosts), limits](
                     const Json& config, const ObjectStoreProvider&) -> std::unique_ptr<ObjectStoreClient> {
    return make(config, hosts, limits);
  };
  return p;
}

ChannelKindRow s3FlavourChannelKind(const S3Flavour& flavour) {
  // The registered kind uses the default hosts and limits.
  return objectStoreChannelKind(s3FlavourProvider(flavour), flavour.origins);
}

std::vector<ChannelKindRow> s3ChannelKinds() {
  std::vector<ChannelKindRow> rows;
  for (const auto& f : s3Flavours()) rows.push_back(s3FlavourChannelKind(f));
  return rows;
}

ObjectStoreProvider amazonS3Provider(S3ProviderHosts hosts, ObjectUploadLimits limits) {
  return s3FlavourProvider(flavourNamed("AmazonS3Channel"), std::move(hosts), limits);
}

ObjectStoreProvider googleCloudStorageProvider(S3ProviderHosts hosts, ObjectUploadLimits limits) {
  return s3FlavourProvider(flavourNamed("GoogleCloudStorageChannel"), std::move(hosts), limits);
}

ObjectStoreProvider cloudflareR2Provider(S3ProviderHosts hosts, ObjectUploadLimits limits) {
  return s3FlavourProvider(flavourNamed("CloudflareR2Channel"), std::move(hosts), limits);
}

}  // namespace vellari
