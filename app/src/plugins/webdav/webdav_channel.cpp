#include "plugins/webdav/webdav_channel.h"

namespace vellari {

PathCloudDriveProvider webDavProvider() {
  PathCloudDriveProvider p;
  p.channelName = "WebDAVChannel";
  p.providerLabel = "webdav";
  p.makeClient = [](const Json& config, const PathCloudDriveProvider&) -> std::unique_ptr<DriveClient> {
    return std::make_unique<WebDAVClient>(config);
  };
  return p;
}

}  // namespace vellari
