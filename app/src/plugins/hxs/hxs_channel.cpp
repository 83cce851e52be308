/*
 * Describes the HXS store as one S3 flavour row and derives the provider and the channel kind from
 * it. Both ways of building a client end in makeHarbinexHxsClient.
 */
#include "plugins/hxs/hxs_channel.h"

namespace vellari {

namespace {

std::unique_ptr<S3CompatibleClient> makeFlavourClient(const Json& config, S3ProviderHosts,
                                                      ObjectUploadLimits limits) {
  // The S3 hosts argument goes unused: this dialect derives its host from the region.
  return makeHarbinexHxsClient(config, defaultHxsRegionalHost, limits);
}

}  // namespace

const S3Flavour& harbinexHxsFlavour() {
  static const S3Flavour row{"HarbinexHXSChannel", "hxs", {"8"}, &makeFlavourClient, "error_hxs_config_keys"};
  return row;
}

ObjectStoreProvider harbinexHxsProvider(HxsRegionalHost regionalHost, ObjectUploadLimits limits) {
  ObjectStoreProvider p = s3FlavourProvider(harbinexHxsFlavour(), {}, limits);
  // Replaces the flavour's builder, which would use the default regional host.
  p.makeClient = [regionalHost = std::move(regionalHost), limits](
                     const Json& config, const ObjectStoreProvider&) -> std::unique_ptr<ObjectStoreClient> {
    return makeHarbinexHxsClient(config, regionalHost, limits);
  };
  return p;
}

ChannelKindRow harbinexHxsChannelKind() { return s3FlavourChannelKind(harbinexHxsFlavour()); }

}  // namespace vellari
