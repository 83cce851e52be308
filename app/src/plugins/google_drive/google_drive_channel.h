// The channel of Google Drive: one data row over the path-drive channel.
#pragma once

#include "plugins/google_drive/google_drive_client.h"
#include "services/sync/core/server/channels/path_cloud_drive.h"

namespace vellari {

// GoogleDriveChannel. Each operation builds its client on a copy of the
// channel's configuration that works inside the application-data space
// ("rootFolderId" = "appDataFolder", "useAppDataFolder" = true, "baseDir" =
// ""; a "rootPath" still applies), with these hosts and limits (tests change
// them).
PathCloudDriveProvider googleDriveProvider(GoogleDriveHosts hosts = {}, GoogleDriveLimits limits = {});

// The channel's row for channel resolution: its label, the origins it
// serves and its builder.
ChannelKindRow googleDriveChannelKind();

}  // namespace vellari
