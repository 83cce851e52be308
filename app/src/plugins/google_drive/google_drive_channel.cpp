/*
 * Fills in the provider row of the Google Drive channel: two names and a builder that makes a
 * GoogleDriveClient from the configuration it is handed.
 */
#include "plugins/google_drive/google_drive_channel.h"

namespace vellari {

PathCloudDriveProvider googleDriveProvider(GoogleDriveHosts hosts, GoogleDriveLimits limits) {
  PathCloudDriveProvider p;
  p.channelName = "GoogleDriveChannel";
  p.providerLabel = "google_drive";
  p.makeClient = [hosts = std::move(hosts), limits](const Json& config,
                                                    const PathCloudDriveProvider&) -> std::unique_ptr<DriveClient> {
    // Hosts and limits are copied into the client, so the same builder can make further ones.
    return std::make_unique<GoogleDriveClient>(config, hosts, limits);
  };
  return p;
}

ChannelKindRow googleDriveChannelKind() { return pathCloudDriveChannelKind(googleDriveProvider(), {"google_drive"}); }

}  // namespace vellari
