// The Harbinex HXS object store: the S3 request model with the store's own
// V4 signature profile, listings in JSON, and a Content-MD5 on every write.
#pragma once

#include "net/http_client.h"
#include "plugins/common/config_reader.h"
#include "plugins/common/endpoint.h"
#include "plugins/common/object_store_client_base.h"
#include "plugins/common/object_upload.h"
#include "plugins/common/request_helpers.h"
#include "services/sync/core/server/channels/storage_client.h"

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vellari {

// The store's regional endpoint host for a region. It comes only from the
// constructor, never from a configuration key.
using HxsRegionalHost = std::function<std::string(const std::string& region)>;
std::string defaultHxsRegionalHost(const std::string& region);

// A client of one bucket (see ObjectStoreClient for loop, lifetime and
// failures). The bucket is always addressed in the host name unless the
// configuration asks for a custom domain. A missing required key fails the
// first request that needs it with a ConfigStateError
// (error_hxs_config_keys).
class HarbinexHXSClient : public ObjectStoreClientBase {
 public:
  explicit HarbinexHXSClient(Json config, HxsRegionalHost regionalHost = defaultHxsRegionalHost,
                             ObjectUploadLimits limits = {});
  ~HarbinexHXSClient() override;

  // Every object under `prefix` (one leading "/" dropped), all pages joined;
  // `info` holds "key", "size", "etag", "lastModified", "storageClass" and
  // "type". Only NextContinuationToken continues a listing.
  Task<std::vector<ListedObject>> listDir(std::string prefix) override;
  // One PUT with the body's Content-MD5.
  Task<HttpResponse> putBody(std::string key, std::string body) override;
  // Above the single-request limit, as the S3-compatible client: parts of exactly partSize bytes, aborted on failure.
  Task<void> putLargeFile(const UploadSource& localFile, const std::string& key) override;

  std::string scheme() const;
  std::string bucket() const;
  std::string region() const;
  std::string accessKeyId() const;
  std::string accessKeySecret() const;
  std::optional<std::string> securityToken() const;
  bool useCustomDomain() const;
  EndpointAddress endpointUri() const;
  std::string hostHeader() const;
  // The object path: "/" and the encoded key; what the signature covers
  // (the endpoint's base path is sent but not signed).
  std::string objectPath(const std::string& key) const;
  std::string buildRequestUri(const std::string& key, const QueryParameters& query) const;

  using Request = ObjectRequest;
  Task<HttpResponse> request(Request request) override;

 private:
  std::string requestHost(const EndpointAddress& endpoint) const;

  Json config_;
  ConfigReader reader_;
  HxsRegionalHost regionalHost_;
};

// One page of a JSON listing: its Contents (keys escaped as XML element
// text, the form the channel decodes), and the continuation token when the
// page is truncated.
ListingPage readHxsListPage(const std::string& body);

// The upload id of an initiate reply: the text of the first
// <UploadId>...</UploadId> (letters in any case), or "".
std::string readHxsUploadId(const std::string& body);

}  // namespace vellari
