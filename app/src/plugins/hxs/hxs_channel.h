// The channel of the Harbinex HXS store: one data row over the object-store
// channel.
#pragma once

#include "plugins/hxs/hxs_client.h"
#include "services/sync/core/server/channels/object_store_channel.h"

namespace vellari {

// HarbinexHXSChannel, building its clients with this regional host and these
// limits (tests change them).
ObjectStoreProvider harbinexHxsProvider(HxsRegionalHost regionalHost = defaultHxsRegionalHost,
                                        ObjectUploadLimits limits = {});

// The channel's row for channel resolution: its label, the origins it
// serves and its builder.
ChannelKindRow harbinexHxsChannelKind();

}  // namespace vellari
