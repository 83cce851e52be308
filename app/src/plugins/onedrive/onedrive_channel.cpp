/*
 * Fills in the path-drive provider row for OneDrive, with a factory that builds a new client from
 * the configuration on every call, and wraps that row as a channel kind.
 */
#include "plugins/onedrive/onedrive_channel.h"

namespace vellari {

PathCloudDriveProvider oneDriveProvider(OneDriveHosts hosts, OneDriveLimits limits) {
  PathCloudDriveProvider p;
  p.channelName = "OneDriveChannel";
  p.providerLabel = "onedrive";
  // The factory owns its copy of the hosts, so it may outlive this call.
  p.makeClient = [hosts = std::move(hosts), limits](const Json& config,
                                                    const PathCloudDriveProvider&) -> std::unique_ptr<DriveClient> {
    return std::make_unique<OneDriveClient>(config, hosts, limits);
  };
  return p;
}

ChannelKindRow oneDriveChannelKind() { return pathCloudDriveChannelKind(oneDriveProvider(), {"onedrive"}); }

}  // namespace vellari
