// The S3 REST protocol with Signature Version 4, for every S3-compatible
// store: Amazon S3 (and MinIO or any server reached through a configured
// endpoint), Google Cloud Storage's XML API, Cloudflare R2 and the stores
// that speak their own dialect of it (HXS). They differ only in a few
// defaults, in how their configuration is normalised and in the dialect's
// row of data, so they are one client.
#pragma once

#include "net/http_client.h"
#include "plugins/common/config_reader.h"
#include "plugins/common/endpoint.h"
#include "plugins/common/object_store_client_base.h"
#include "plugins/common/object_upload.h"
#include "plugins/common/request_helpers.h"
#include "plugins/signing/sigv4.h"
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

// One page of a ListObjectsV2 reply: its Contents, and the next page's
// continuation token (else NextMarker) when the page is truncated.
ListingPage readS3ListPage(const std::string& body);

// The upload id of an initiate reply (InitiateMultipartUploadResult's
// UploadId), or "" when it has none; XML that does not parse fails.
std::string readS3UploadId(const std::string& body);

// The defaults that set one S3 flavour apart.
struct S3ClientDefaults {
  // The host when the configuration names no endpoint; empty: the dialect's
  // regional host for the region.
  std::string endpointHost;
  bool usePathStyle = false;
  // The region when the configuration names none; unset: a missing region
  // is an error.
  std::optional<std::string> region;
};

// The aliases under which a store's configuration names each setting; the
// first alias with a value wins (ConfigReader).
struct S3ConfigKeys {
  std::vector<std::string> scheme = {"scheme", "protocol"};
  std::vector<std::string> bucket = {"bucket"};
  std::vector<std::string> region = {"region", "signRegion", "signatureRegion"};
  std::vector<std::string> accessKeyId = {"accessKeyId", "secretId", "keyId", "accessKey"};
  std::vector<std::string> accessKeySecret = {"accessKeySecret", "secretKey", "keySecret"};
  std::vector<std::string> securityToken = {"securityToken", "sessionToken", "token", "stsToken"};
  // None: the store has no path style, the bucket is always in the host.
  std::vector<std::string> pathStyle = {"usePathStyle", "forcePathStyle"};
  std::vector<std::string> customDomain = {"useCustomDomain", "customDomain"};
  std::vector<std::string> endpoint = {"endpoint", "baseUrl", "domain", "host"};
};

// How one S3-compatible store speaks the protocol, as data: Amazon S3's
// dialect is the default; a store with its own signature names, listing
// format or write headers is another row of these fields.
struct S3Dialect {
  // The V4 signature variant; its own header prefix names the payload hash,
  // time stamp and session token headers ("x-amz-date").
  signing::V4Profile profile = signing::kS3V4Profile;
  // True: the signature covers the endpoint's base path; false: only the
  // path below it (the base path is sent but not signed).
  bool signsBasePath = true;
  // Every write carries the Base64 MD5 of its bytes (the single PUT and
  // each part of a multipart upload).
  bool contentMd5OnWrites = false;
  // A single PUT's ETag is given back as the stored object's MD5.
  bool reportsEtagMd5 = true;
  // One listing page from its reply body.
  std::function<ListingPage(const std::string& body)> readListPage = readS3ListPage;
  // The upload id of a multipart initiate reply ("" when it has none).
  std::function<std::string(const std::string& body)> readUploadId = readS3UploadId;
  // The store's name in the state errors of an upload ("S3").
  std::string storeName = "S3";
  // The translation of the missing-keys text (see ConfigReader::translated).
  std::string missingKeysError = "error_s3_config_keys";
  // The translation of a missing region's own text; empty: the
  // missing-keys text naming the region's aliases.
  std::string missingRegionError = "error_s3_config";
  // The store's host for a region when no endpoint is configured and the
  // flavour names no host of its own.
  std::function<std::string(const std::string& region)> regionalHost = S3ProviderHosts{}.amazonRegionalHost;
  S3ConfigKeys keys;
};

// Amazon S3's dialect with these hosts' regional host.
S3Dialect amazonS3Dialect(const S3ProviderHosts& hosts = {});

// A client's settings, read once from the configuration.
struct S3Options {
  // The configured endpoint, or the flavour's or the region's host.
  EndpointAddress endpoint;
  // Empty only where no request names it (a custom domain without path
  // style).
  std::string bucket;
  std::string region;
  std::string accessKeyId;
  std::string accessKeySecret;
  std::optional<std::string> securityToken;
  bool usePathStyle = false;
  bool useCustomDomain = false;
};

// Reads and checks the configuration under the dialect's aliases: a missing
// required key raises a ConfigStateError (the dialect's missing-keys text, or
// its own text for the region), an endpoint that is no address
// std::invalid_argument; the keys are checked in the order a request needs
// them (address, then credentials, then the signature's region).
S3Options readS3Options(const Json& config, const S3Dialect& dialect, const S3ClientDefaults& defaults = {});

// A client of one bucket (see ObjectStoreClient for loop, lifetime and
// failures). The configuration is read and checked once, when the client is
// built (readS3Options), so a missing key fails before any request.
class S3CompatibleClient : public ObjectStoreClientBase {
 public:
  S3CompatibleClient(const Json& config, S3ClientDefaults defaults = {}, S3ProviderHosts hosts = {},
                     ObjectUploadLimits limits = {});
  S3CompatibleClient(S3Options options, S3Dialect dialect, ObjectUploadLimits limits = {});
  ~S3CompatibleClient() override;

  // Every object under `prefix` (one leading "/" dropped, no "/" added),
  // all pages joined, read by the dialect's listing reader. In Amazon S3's
  // dialect each key is decoded, and `info` holds "key", "size", "etag",
  // "lastModified" and "storageClass", the listing's element texts as
  // xmlToMap gives them.
  Task<std::vector<ListedObject>> listDir(std::string prefix) override;
  // Up to the single-request limit one PUT whose ETag (the MD5 of the bytes
  // when it is 32 hex digits) is given back where the dialect reports it;
  // above it putLargeFile, nothing.
  Task<std::optional<std::string>> putFileReportingMd5(UploadSource localFile, std::string key) override;
  // Above the single-request limit: a multipart upload of parts of exactly partSize bytes (the last may be shorter), one after
  // another with one part in memory. A failed part or completion aborts the
  // upload, so the store keeps no parts, and raises the failure.
  Task<void> putLargeFile(const UploadSource& localFile, const std::string& key) override;

  const S3Options& options() const { return options_; }
  const S3Dialect& dialect() const { return dialect_; }
  // The request host, with ":" and the port when the endpoint names one
  // other than its scheme's default.
  std::string hostHeader() const;

  // The path sent for `key` (empty: the bucket itself).
  std::string requestPath(const std::string& key) const;
  // The path the signature covers: requestPath, or without the endpoint's
  // base path where the dialect does not sign it.
  std::string signedPath(const std::string& key) const;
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
  // One signed PUT of the bytes (with their Content-MD5 where the dialect
  // asks for it); the store's reply.
  Task<HttpResponse> putBody(std::string key, std::string body) override;
  std::string requestHost() const;
  // The path below the endpoint's base path.
  std::string pathBelowEndpoint(const std::string& key) const;

  S3Options options_;
  S3Dialect dialect_;
};

// Amazon S3 and MinIO: no defaults.
std::unique_ptr<S3CompatibleClient> makeAmazonS3Client(const Json& config, S3ProviderHosts hosts = {},
                                                       ObjectUploadLimits limits = {});
// Google Cloud Storage: path style and the region "auto" unless configured,
// its XML API host unless an endpoint is configured.
std::unique_ptr<S3CompatibleClient> makeGoogleCloudStorageClient(const Json& config, S3ProviderHosts hosts = {},
                                                                 ObjectUploadLimits limits = {});
// Cloudflare R2: path style and the region "auto" unless configured; without
// an endpoint, the account's R2 host from accountId/account/accountID, whose
// absence fails here (ConfigStateError with error_r2_config_keys).
std::unique_ptr<S3CompatibleClient> makeCloudflareR2Client(const Json& config, S3ProviderHosts hosts = {},
                                                           ObjectUploadLimits limits = {});

// The configurations as the two flavours read them; copies, the channel's
// map is never changed.
Json normalizeGoogleCloudStorageConfig(const Json& config);
Json normalizeCloudflareR2Config(const Json& config, const S3ProviderHosts& hosts);

}  // namespace vellari
