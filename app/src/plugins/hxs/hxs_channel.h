// The channel of the Harbinex HXS store: its row of the S3 flavours, over
// the object-store channel.
#pragma once

#include "plugins/hxs/hxs_client.h"
#include "plugins/s3/s3_channels.h"
#include "services/sync/core/server/channels/object_store_channel.h"

namespace vellari {

// HarbinexHXSChannel: tag "hxs", origin "8", the S3-compatible client in
// the store's dialect.
const S3Flavour& harbinexHxsFlavour();

// The flavour's provider, building its clients with this regional host and
// these limits (tests change them).
ObjectStoreProvider harbinexHxsProvider(HxsRegionalHost regionalHost = defaultHxsRegionalHost,
                                        ObjectUploadLimits limits = {});

// The channel's row for channel resolution: its label, the origins it
// serves and its builder.
ChannelKindRow harbinexHxsChannelKind();

}  // namespace vellari
