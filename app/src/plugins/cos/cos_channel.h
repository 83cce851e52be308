// The channel of Tencent COS: one data row over the object-store channel.
#pragma once

#include "plugins/cos/cos_client.h"
#include "services/sync/core/server/channels/object_store_channel.h"

namespace vellari {

// TencentCOSChannel, building its clients with this regional host and these
// limits (tests change them).
ObjectStoreProvider tencentCosProvider(CosRegionalHost regionalHost = defaultCosRegionalHost,
                                       ObjectUploadLimits limits = {});

// The channel's row for channel resolution: its label, the origins it
// serves and its builder.
ChannelKindRow tencentCosChannelKind();

}  // namespace vellari
