// The channel of Aliyun OSS: one data row over the object-store channel, with
// the store's own failure codes.
#pragma once

#include "plugins/oss/oss_client.h"
#include "services/sync/core/server/channels/object_store_channel.h"

namespace vellari {

// AliOSSChannel, building its clients on these hosts (tests change them).
ObjectStoreProvider aliOssProvider(OssHosts hosts = {});

// The channel's row for channel resolution: its label, the origins it
// serves and its builder.
ChannelKindRow aliOssChannelKind();

}  // namespace vellari
