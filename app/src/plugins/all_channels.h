// The storage providers of this build: the one list that registers every
// provider's channel builder with channel resolution.
#pragma once

#include "services/sync/core/server/channels/channels.h"

#include <vector>

namespace vellari {

// Registers the channel builder of every provider in the list (replacing a
// builder registered earlier for the same kind). Start-up calls it once,
// before the sync state is wired; calling it again does no harm.
void registerStorageChannels();

// The channel kinds that registerStorageChannels registers, in list order.
std::vector<SyncChannelKind> storageChannelKinds();

}  // namespace vellari
