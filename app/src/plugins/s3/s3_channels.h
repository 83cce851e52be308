// The channels of the S3-compatible stores: one data row each over the
// object-store channel.
#pragma once

#include "plugins/common/object_upload.h"
#include "plugins/s3/s3_client.h"
#include "services/sync/core/server/channels/object_store_channel.h"

#include <string>
#include <vector>

namespace vellari {

// One S3 flavour: a store that speaks S3 and differs from the others only in
// its client's defaults. A new flavour is one row of s3Flavours().
struct S3Flavour {
  // The channel's class name, which is also its registered kind.
  std::string channelName;
  // The ping log line's tag and the kind's label.
  std::string tag;
  // The origins that build it (see ChannelKindRow::origins).
  std::vector<std::string> origins;
  using MakeClient = std::unique_ptr<S3CompatibleClient> (*)(const Json&, S3ProviderHosts, ObjectUploadLimits);
  MakeClient makeClient = nullptr;
  // The translation of its missing-keys text.
  std::string configKeysError = "error_s3_config_keys";
};

// Every S3 flavour of this build: Amazon S3 (with MinIO), Google Cloud
// Storage, Cloudflare R2.
const std::vector<S3Flavour>& s3Flavours();

// A flavour's provider row, building its clients with these hosts and limits.
ObjectStoreProvider s3FlavourProvider(const S3Flavour& flavour, S3ProviderHosts hosts = {},
                                      ObjectUploadLimits limits = {});
// A flavour's row for registerChannelKind.
ChannelKindRow s3FlavourChannelKind(const S3Flavour& flavour);
// The rows of every flavour of s3Flavours(), in table order.
std::vector<ChannelKindRow> s3ChannelKinds();

// AmazonS3Channel (Amazon S3 and MinIO), GoogleCloudStorageChannel and
// CloudflareR2Channel. Each operation builds its client on the channel's
// configuration with these hosts and limits (tests point them elsewhere).
ObjectStoreProvider amazonS3Provider(S3ProviderHosts hosts = {}, ObjectUploadLimits limits = {});
ObjectStoreProvider googleCloudStorageProvider(S3ProviderHosts hosts = {}, ObjectUploadLimits limits = {});
ObjectStoreProvider cloudflareR2Provider(S3ProviderHosts hosts = {}, ObjectUploadLimits limits = {});

}  // namespace vellari
