// The Baidu Pan channel: one data row over the path cloud-drive channel.
#pragma once

#include "plugins/baidu_pan/baidu_pan_client.h"
#include "services/sync/core/server/channels/path_cloud_drive.h"

namespace vellari {

// BaiduPanChannel, building its clients on these hosts (tests change them).
PathCloudDriveProvider baiduPanProvider(BaiduPanHosts hosts = {});

// The channel's row for channel resolution: its label, the origins it
// serves and its builder.
ChannelKindRow baiduPanChannelKind();

}  // namespace vellari
