// The S3 REST protocol with Signature Version 4, for every S3-compatible
// store: Amazon S3 (and MinIO or any server reached through a configured
// endpoint), Google Cloud Storage's XML API and Cloudflare R2. The three
// differ only in a few defaults and in how their configuration is
// normalised, so they are one client with one row of data each.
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

// The public hosts of the providers. They come only from here (the
// constructors take them), never from a configuration key, so tests can
// point them at a loopback server and the web application cannot.
struct S3ProviderHosts {
  // Amazon S3's regional endpoint host for a region.
  std::function<std::string(const std::string& region)> amazonRegionalHost = [](const std::string& region) {
    return "s3." + region + ".amazonaws.com";
  };
  // Google Cloud Storage's XML API host.
  std::string googleCloudStorageHost = "storage.googleapis.com";
  // Put after an account id, it gives the account's R2 endpoint host.
  std::string cloudflareR2Domain = ".r2.cloudflarestorage.com";
};

// The defaults that set one S3 flavour apart.
struct S3ClientDefaults {
  // The host when the configuration names no endpoint; empty: Amazon S3's
  // regional host for the region.
  std::string endpointHost;
  bool usePathStyle = false;
  // The region when the configuration names none; unset: a missing region
  // is an error.
  std::optional<std::string> region;
};

// A client of one bucket (see ObjectStoreClient for loop, lifetime and
// failures). The configuration is read anew at every use; a missing
// required key fails the first request that needs it with a
// ConfigStateError (error_s3_config_keys, or error_s3_config for the
// region).
class S3CompatibleClient : public ObjectStoreClientBase {
 public:
  S3CompatibleClient(Json config, S3ClientDefaults defaults = {}, S3ProviderHosts hosts = {},
                     ObjectUploadLimits limits = {});
  ~S3CompatibleClient() override;

  // Every object under `prefix` (one leading "/" dropped, no "/" added),
  // all pages joined. Keys and ETags are the listing's element texts as
  // xmlToMap gives them; `info` holds "key", "size", "etag",
  // "lastModified" and "storageClass".
  Task<std::vector<ListedObject>> listDir(std::string prefix) override;
  // Up to the single-request limit one PUT whose ETag (the MD5 of the bytes
  // when it is 32 hex digits) is given back; above it putLargeFile, nothing.
  Task<std::optional<std::string>> putFileReportingMd5(UploadSource localFile, std::string key) override;
  // Above the single-request limit: a multipart upload of parts of exactly partSize bytes (the last may be shorter), one after
  // another with one part in memory. A failed part or completion aborts the
  // upload, so the store keeps no parts, and raises the failure.
  Task<void> putLargeFile(const UploadSource& localFile, const std::string& key) override;

  // The settings, read from the configuration at each call.
  std::string scheme() const;
  std::string bucket() const;
  std::string region() const;
  std::string accessKeyId() const;
  std::string accessKeySecret() const;
  std::optional<std::string> securityToken() const;
  bool usePathStyle() const;
  bool useCustomDomain() const;
  EndpointAddress endpointUri() const;
  // The request host, with ":" and the port when the endpoint names one
  // other than its scheme's default.
  std::string hostHeader() const;

  // The path sent and signed for `key` (empty: the bucket itself).
  std::string requestPath(const std::string& key) const;
  // The whole request address.
  std::string buildRequestUri(const std::string& key, const QueryParameters& query) const;
  std::string buildCanonicalRequest(const HttpHeaders& headers, const std::string& method,
                                    const std::string& payloadHash, const QueryParameters& query,
                                    const std::string& canonicalPath) const;
  std::string buildAuthorization(const std::string& amzDate, const HttpHeaders& headers, const std::string& method,
                                 const std::string& payloadHash, const QueryParameters& query,
                                 const std::string& canonicalPath) const;

  using Request = ObjectRequest;
  // Signs and sends one request; a status of 400 or more (a reply without
  // status counting as 500) raises the HTTP client's HttpError carrying the
  // reply, unless the request allows it.
  Task<HttpResponse> request(Request request) override;

 private:
  // One signed PUT of the bytes; the store's reply.
  Task<HttpResponse> putBody(std::string key, std::string body) override;
  std::string requestHost(const EndpointAddress& endpoint) const;

  Json config_;
  ConfigReader reader_;
  S3ClientDefaults defaults_;
  S3ProviderHosts hosts_;
};

// Amazon S3 and MinIO: no defaults.
std::unique_ptr<S3CompatibleClient> makeAmazonS3Client(Json config, S3ProviderHosts hosts = {},
                                                       ObjectUploadLimits limits = {});
// Google Cloud Storage: path style and the region "auto" unless configured,
// its XML API host unless an endpoint is configured.
std::unique_ptr<S3CompatibleClient> makeGoogleCloudStorageClient(Json config, S3ProviderHosts hosts = {},
                                                                 ObjectUploadLimits limits = {});
// Cloudflare R2: path style and the region "auto" unless configured; without
// an endpoint, the account's R2 host from accountId/account/accountID, whose
// absence fails here (ConfigStateError with error_r2_config_keys).
std::unique_ptr<S3CompatibleClient> makeCloudflareR2Client(Json config, S3ProviderHosts hosts = {},
                                                           ObjectUploadLimits limits = {});

// One page of a ListObjectsV2 reply: its Contents, and the next page's
// continuation token (else NextMarker) when the page is truncated.
ListingPage readS3ListPage(const std::string& body);

// The upload id of an initiate reply (InitiateMultipartUploadResult's
// UploadId), or "" when it has none; XML that does not parse fails.
std::string readS3UploadId(const std::string& body);

// The configurations as the two flavours read them; copies, the channel's
// map is never changed.
Json normalizeGoogleCloudStorageConfig(Json config);
Json normalizeCloudflareR2Config(Json config, const S3ProviderHosts& hosts);

}  // namespace vellari
