/*
 * Fills in the names and the client factory with which the shared path cloud-drive channel serves
 * Aliyun Drive.
 */
#include "plugins/aliyun_drive/aliyun_drive_channel.h"

namespace vellari {

PathCloudDriveProvider aliyunDriveProvider(std::string defaultEndpoint) {
  PathCloudDriveProvider p;
  p.channelName = "AliyunDriveChannel";
  p.providerLabel = "aliyun_drive";
  // The endpoint is captured by value, so the factory can outlive this call.
  p.makeClient = [endpoint = std::move(defaultEndpoint)](
                     const Json& config, const PathCloudDriveProvider&) -> std::unique_ptr<DriveClient> {
    return std::make_unique<AliyunDriveClient>(config, endpoint);
  };
  return p;
}

ChannelKindRow aliyunDriveChannelKind() { return pathCloudDriveChannelKind(aliyunDriveProvider(), {"2"}); }

}  // namespace vellari
