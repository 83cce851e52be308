/*
 * Fills in the object-store provider row for Aliyun OSS, with its error codes and a factory that
 * builds a new client per call, and wraps it as a channel kind.
 */
#include "plugins/oss/oss_channel.h"

namespace vellari {

ObjectStoreProvider aliOssProvider(OssHosts hosts) {
  ObjectStoreProvider p;
  p.channelName = "AliOSSChannel";
  p.tag = "official oss";
  p.fallbackCode = "sync_alioss_service_err";
  p.writeNotFoundCode = "sync_alioss_bucket_notfound_err";
  p.makeClient = [hosts = std::move(hosts)](const Json& config,
                                            const ObjectStoreProvider&) -> std::unique_ptr<ObjectStoreClient> {
    return std::make_unique<AliOSSClient>(config, hosts);
  };
  return p;
}

ChannelKindRow aliOssChannelKind() { return objectStoreChannelKind(aliOssProvider(), {"1"}); }

}  // namespace vellari
