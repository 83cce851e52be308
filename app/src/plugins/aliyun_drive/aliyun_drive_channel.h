// The Aliyun Drive channel: one data row over the path cloud-drive channel.
#pragma once

#include "plugins/aliyun_drive/aliyun_drive_client.h"
#include "services/sync/core/server/channels/path_cloud_drive.h"

namespace vellari {

// AliyunDriveChannel, building its clients with this default endpoint (tests
// change it).
PathCloudDriveProvider aliyunDriveProvider(std::string defaultEndpoint = kAliyunDriveEndpoint);

// The channel's row for channel resolution: its label, the origins it
// serves and its builder.
ChannelKindRow aliyunDriveChannelKind();

}  // namespace vellari
