// The storage providers of this build: the one list that registers every
// provider folder's row with channel resolution.
#pragma once

#include "services/sync/core/server/channels/channels.h"

#include <vector>

namespace vellari {

// The rows of every provider folder, in list order (an S3 flavour is one row
// of its own).
std::vector<ChannelKindRow> storageChannelRows();

// Registers every row of storageChannelRows() with channel resolution,
// first taking out any row registered earlier under the same kinds. Start-up
// calls it once, before the sync state is wired; calling it again does no
// harm. Two providers claiming one kind or one origin fail here.
void registerStorageChannels();

// The kinds that registerStorageChannels registers, in list order.
std::vector<std::string> storageChannelKinds();

}  // namespace vellari
