/*
 * Fills the object-store channel's provider record for COS and wraps it in a channel row; the
 * builder closure holds its own copies of the host function and limits, so it outlives the call.
 */
#include "plugins/cos/cos_channel.h"

namespace vellari {

ObjectStoreProvider tencentCosProvider(CosRegionalHost regionalHost, ObjectUploadLimits limits) {
  ObjectStoreProvider p;
  p.channelName = "TencentCOSChannel";
  p.tag = "cos";
  p.configKeysError = "error_cos_config_keys";
  p.makeClient = [regionalHost = std::move(regionalHost), limits](
                     const Json& config, const ObjectStoreProvider&) -> std::unique_ptr<ObjectStoreClient> {
    return std::make_unique<TencentCOSClient>(config, regionalHost, limits);
  };
  return p;
}

ChannelKindRow tencentCosChannelKind() { return objectStoreChannelKind(tencentCosProvider(), {"5"}); }

}  // namespace vellari
