// The channels of the S3-compatible stores: one data row each over the
// object-store channel.
#pragma once

#include "plugins/common/object_upload.h"
#include "plugins/s3/s3_client.h"
#include "services/sync/core/server/channels/object_store_channel.h"

namespace vellari {

// AmazonS3Channel (Amazon S3 and MinIO), GoogleCloudStorageChannel and
// CloudflareR2Channel. Each operation builds its client on the channel's
// configuration with these hosts and limits (tests point them elsewhere).
ObjectStoreProvider amazonS3Provider(S3ProviderHosts hosts = {}, ObjectUploadLimits limits = {});
ObjectStoreProvider googleCloudStorageProvider(S3ProviderHosts hosts = {}, ObjectUploadLimits limits = {});
ObjectStoreProvider cloudflareR2Provider(S3ProviderHosts hosts = {}, ObjectUploadLimits limits = {});

}  // namespace vellari
