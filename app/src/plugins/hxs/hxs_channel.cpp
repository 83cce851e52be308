#include "plugins/hxs/hxs_channel.h"

namespace vellari {

ObjectStoreProvider harbinexHxsProvider(HxsRegionalHost regionalHost, ObjectUploadLimits limits) {
  ObjectStoreProvider p;
  p.channelName = "HarbinexHXSChannel";
  p.tag = "hxs";
  p.configKeysError = "error_hxs_config_keys";
  p.makeClient = [regionalHost = std::move(regionalHost), limits](
                     const Json& config, const ObjectStoreProvider&) -> std::unique_ptr<ObjectStoreClient> {
    return std::make_unique<HarbinexHXSClient>(config, regionalHost, limits);
  };
  return p;
}

ChannelKindRow harbinexHxsChannelKind() { return objectStoreChannelKind(harbinexHxsProvider(), {"8"}); }

}  // namespace vellari
