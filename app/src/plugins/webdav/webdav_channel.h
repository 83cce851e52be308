// The channel of every WebDAV-based target (WebDAV servers, the services with
// a preset, NAS systems): one data row over the path-drive channel.
#pragma once

#include "plugins/webdav/webdav_client.h"
#include "plugins/webdav/webdav_presets.h"
#include "services/sync/core/server/channels/path_cloud_drive.h"

#include <optional>
#include <string>

namespace vellari {

// WebDAVChannel: each operation builds a WebDAVClient on the channel's
// configuration, with this preset address (the address of the service that
// the channel's origin names, when it has a preset).
PathCloudDriveProvider webDavProvider(std::optional<std::string> presetAddress = std::nullopt);

// The channel's row for channel resolution: every origin of webDavServices(),
// and a builder that chooses the origin's preset when it builds the channel.
// The configuration is left as stored.
ChannelKindRow webDavChannelKind();

}  // namespace vellari
