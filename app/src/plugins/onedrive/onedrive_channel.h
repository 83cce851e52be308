// The channel of OneDrive: one data row over the path-drive channel.
#pragma once

#include "plugins/onedrive/onedrive_client.h"
#include "services/sync/core/server/channels/path_cloud_drive.h"

namespace vellari {

// OneDriveChannel. Each operation builds its client on the channel's
// configuration with these hosts and limits (tests change them).
PathCloudDriveProvider oneDriveProvider(OneDriveHosts hosts = {}, OneDriveLimits limits = {});

// The channel's row for channel resolution: its label, the origins it
// serves and its builder.
ChannelKindRow oneDriveChannelKind();

}  // namespace vellari
