// Azure Blob Storage: block blobs in one container, over the Blob service
// REST interface with Shared Key authorisation.
#pragma once

#include "net/http_client.h"
#include "plugins/common/config_reader.h"
#include "plugins/common/endpoint.h"
#include "plugins/common/object_store_client_base.h"
#include "plugins/common/object_upload.h"
#include "plugins/common/request_helpers.h"
#include "services/sync/core/server/channels/storage_client.h"

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vellari {

// Put after an account name, it gives the account's public blob-service host.
// It comes only from the constructor, never from a configuration key.
inline constexpr const char* kAzureBlobPublicDomain = ".blob.core.windows.net";

// A client's settings, read once from the configuration.
struct AzureBlobOptions {
  // The configured endpoint, or the account's public host.
  EndpointAddress endpoint;
  std::string accountName;
  std::string accountKey;
  std::string container;
  // "2023-11-03" unless configured.
  std::string apiVersion;
};

// Reads and checks the configuration: a missing required key raises a
// ConfigStateError (error_azure_config_keys), in the order a request needs
// them (the address, then the credentials); an endpoint that is no address
// fails too.
AzureBlobOptions readAzureBlobOptions(const Json& config, const std::string& publicDomain = kAzureBlobPublicDomain);

// A client of one container (see ObjectStoreClient for loop, lifetime and
// failures). The configuration is read and checked when the client is built
// (readAzureBlobOptions), before any request.
class AzureBlobStorageClient : public ObjectStoreClientBase {
 public:
  explicit AzureBlobStorageClient(const Json& config, const std::string& publicDomain = kAzureBlobPublicDomain,
                                  ObjectUploadLimits limits = {});
  ~AzureBlobStorageClient() override;

  // Every blob under `prefix` (one leading "/" dropped), 5000 a page, all
  // pages joined. An empty prefix sends no prefix parameter at all. `info`
  // holds "key", "size", "etag" and "lastModified".
  Task<std::vector<ListedObject>> listDir(std::string prefix) override;
  // A block blob of exactly these bytes.
  Task<HttpResponse> putBody(std::string key, std::string body) override;
  // Above the single-request limit: blocks of exactly
  // partSize bytes (the last may be shorter), one in memory at a time, then
  // the block list. Blocks of a failed upload are left uncommitted (the
  // service drops uncommitted blocks by itself).
  Task<void> putLargeFile(const UploadSource& localFile, const std::string& key) override;

  const AzureBlobOptions& options() const { return options_; }
  // The endpoint's host, with ":" and the port when the endpoint names one.
  std::string hostHeader() const;
  // The path sent and signed for `key` (empty: the container itself).
  std::string requestPath(const std::string& key) const;
  std::string buildRequestUri(const std::string& key, const QueryParameters& query) const;

  using Request = ObjectRequest;
  // Signs and sends one request; a status of 400 or more (a reply without
  // status counting as 500) raises the HTTP client's HttpError carrying the
  // reply, unless the request allows it.
  Task<HttpResponse> request(Request request) override;

 private:
  AzureBlobOptions options_;
};

// One page of a container listing: its blobs, and the NextMarker of the next
// page.
ListingPage readAzureListPage(const std::string& body);

// The block id of part `partNumber`: the Base64 text of the number written in
// decimal and padded with "0" to 8 characters.
std::string azureBlockId(int partNumber);

}  // namespace vellari
