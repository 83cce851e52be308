// The channel of Azure Blob Storage: one data row over the object-store
// channel.
#pragma once

#include "plugins/azure_blob/azure_blob_client.h"
#include "services/sync/core/server/channels/object_store_channel.h"

namespace vellari {

// AzureBlobChannel. Each operation builds its client on the channel's
// configuration with this public domain and these limits (tests change them).
ObjectStoreProvider azureBlobProvider(std::string publicDomain = kAzureBlobPublicDomain,
                                      ObjectUploadLimits limits = {});

// The channel's row for channel resolution: its label, the origins it
// serves and its builder.
ChannelKindRow azureBlobChannelKind();

}  // namespace vellari
