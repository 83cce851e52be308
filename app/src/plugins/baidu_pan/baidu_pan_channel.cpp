/*
 * Describes Baidu Pan as data for the shared path cloud-drive channel: its names and a factory
 * that keeps its own copy of the hosts for every client it builds.
 */
#include "plugins/baidu_pan/baidu_pan_channel.h"

namespace vellari {

PathCloudDriveProvider baiduPanProvider(BaiduPanHosts hosts) {
  PathCloudDriveProvider p;
  p.channelName = "BaiduPanChannel";
  p.providerLabel = "baidu_pan";
  p.makeClient = [hosts = std::move(hosts)](const Json& config,
                                            const PathCloudDriveProvider&) -> std::unique_ptr<DriveClient> {
    return std::make_unique<BaiduPanClient>(config, hosts);
  };
  return p;
}

ChannelKindRow baiduPanChannelKind() { return pathCloudDriveChannelKind(baiduPanProvider(), {"3"}); }

}  // namespace vellari
