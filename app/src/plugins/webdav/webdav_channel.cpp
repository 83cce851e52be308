#include "plugins/webdav/webdav_channel.h"

#include <map>
#include <memory>

namespace vellari {

PathCloudDriveProvider webDavProvider(std::optional<std::string> presetAddress) {
  PathCloudDriveProvider p;
  p.channelName = "WebDAVChannel";
  p.providerLabel = "webdav";
  // One GET for several ranges: Apache and rclone answer them as
  // multipart/byteranges; the client reads a server's single range or whole
  // file too, and asks for what such a reply leaves out.
  p.readsRangesTogether = true;
  p.makeClient = [presetAddress = std::move(presetAddress)](
                     const Json& config, const PathCloudDriveProvider&) -> std::unique_ptr<DriveClient> {
    return std::make_unique<WebDAVClient>(config, presetAddress);
  };
  return p;
}

ChannelKindRow webDavChannelKind() {
  using Row = std::shared_ptr<const PathCloudDriveProvider>;
  auto plain = std::make_shared<const PathCloudDriveProvider>(webDavProvider());
  // One provider row per preset, made once; the other services share `plain`.
  std::map<std::string, Row> withPreset;
  std::vector<std::string> origins;
  for (const auto& service : webDavServices()) {
    origins.push_back(service.origin);
    if (service.presetAddress)
      withPreset.emplace(service.origin, std::make_shared<const PathCloudDriveProvider>(webDavProvider(service.presetAddress)));
  }
  ChannelKindRow row;
  row.kind = plain->channelName;
  row.label = plain->providerLabel;
  row.origins = std::move(origins);
  row.builder = [plain, withPreset = std::move(withPreset)](const ChannelBuildArgs& args) -> std::shared_ptr<BaseChannel> {
    // An alias of a member chooses the member's preset.
    const std::string origin = args.member ? syncOriginValue(*args.member) : args.origin;
    auto it = withPreset.find(origin);
    const Row& provider = it == withPreset.end() ? plain : it->second;
    return std::make_shared<PathCloudDriveChannel>(args.config, args.origin, args.accountId, provider);
  };
  return row;
}

}  // namespace vellari
