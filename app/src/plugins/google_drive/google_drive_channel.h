// The channel of Google Drive: one data row over the path-drive channel.
#pragma once

#include "plugins/google_drive/google_drive_client.h"
#include "services/sync/core/server/channels/path_cloud_drive.h"

namespace vellari {

// GoogleDriveChannel. Each operation builds its client on the channel's
// configuration, which works inside the application-data space (a "baseDir"
// does not apply there, a "rootPath" still does: the drive's table of keys),
// with these hosts and limits (tests change them).
PathCloudDriveProvider googleDriveProvider(GoogleDriveHosts hosts = {}, GoogleDriveLimits limits = {});

// The channel's row for channel resolution: its label, the origins it
// serves and its builder.
ChannelKindRow googleDriveChannelKind();

}  // namespace vellari
