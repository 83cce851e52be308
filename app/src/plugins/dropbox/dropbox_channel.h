// The channel of Dropbox: one data row over the path-drive channel.
#pragma once

#include "plugins/dropbox/dropbox_client.h"
#include "services/sync/core/server/channels/path_cloud_drive.h"

namespace vellari {

// DropboxChannel. Each operation builds its client on the channel's
// configuration with these hosts and limits (tests change them).
PathCloudDriveProvider dropboxProvider(DropboxHosts hosts = {}, DropboxLimits limits = {});

// The channel's row for channel resolution: its label, the origins it
// serves and its builder.
ChannelKindRow dropboxChannelKind();

}  // namespace vellari
