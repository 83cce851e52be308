/*
 * Fills the path-drive channel's provider record for Dropbox and wraps it in a channel row; the
 * builder closure owns its hosts and limits, so it works after dropboxProvider has returned.
 */
#include "plugins/dropbox/dropbox_channel.h"

namespace vellari {

PathCloudDriveProvider dropboxProvider(DropboxHosts hosts, DropboxLimits limits) {
  PathCloudDriveProvider p;
  p.channelName = "DropboxChannel";
  p.providerLabel = "dropbox";
  p.makeClient = [hosts = std::move(hosts), limits](const Json& config,
                                                    const PathCloudDriveProvider&) -> std::unique_ptr<DriveClient> {
    return std::make_unique<DropboxClient>(config, hosts, limits);
  };
  return p;
}

ChannelKindRow dropboxChannelKind() { return pathCloudDriveChannelKind(dropboxProvider(), {"dropbox"}); }

}  // namespace vellari
