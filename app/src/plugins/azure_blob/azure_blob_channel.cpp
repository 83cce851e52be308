/*
 * Describes Azure Blob Storage as data for the shared object-store channel: its names, an error
 * key and a factory that keeps its own copy of the public domain and limits for every client it
 * builds.
 */
#include "plugins/azure_blob/azure_blob_channel.h"

namespace vellari {

ObjectStoreProvider azureBlobProvider(std::string publicDomain, ObjectUploadLimits limits) {
  ObjectStoreProvider p;
  p.channelName = "AzureBlobChannel";
  p.tag = "azure_blob";
  p.configKeysError = "error_azure_config_keys";
  p.makeClient = [publicDomain = std::move(publicDomain), limits](
                     const Json& config, const ObjectStoreProvider&) -> std::unique_ptr<ObjectStoreClient> {
    return std::make_unique<AzureBlobStorageClient>(config, publicDomain, limits);
  };
  return p;
}

ChannelKindRow azureBlobChannelKind() { return objectStoreChannelKind(azureBlobProvider(), {"9"}); }

}  // namespace vellari
