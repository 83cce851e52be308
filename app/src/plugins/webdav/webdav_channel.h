// The channel of every WebDAV-based target (WebDAV servers, the services with
// a preset, NAS systems): one data row over the path-drive channel.
#pragma once

#include "plugins/webdav/webdav_client.h"
#include "services/sync/core/server/channels/path_cloud_drive.h"

namespace vellari {

// WebDAVChannel: each operation builds a WebDAVClient on the channel's
// configuration (resolution has already added the preset of JianGuoYun and
// Pan123 to its copy).
PathCloudDriveProvider webDavProvider();

}  // namespace vellari
