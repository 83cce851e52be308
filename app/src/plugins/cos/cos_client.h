// Tencent Cloud Object Storage: the S3 request model with the store's "q-sign"
// signature (HMAC-SHA1), listings paged by marker, deletes in batches and
// multipart uploads whose parts carry a Content-MD5.
#pragma once

#include "plugins/common/config_reader.h"
#include "plugins/common/endpoint.h"
#include "plugins/common/object_store_client_base.h"
#include "plugins/common/object_upload.h"
#include "plugins/common/request_helpers.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vellari {

// The store's virtual-hosted endpoint host for a full bucket name and a
// region ("archive-125.cos.ap-guangzhou.myqcloud.com"), optionally with a
// port. It comes only from the constructor, never from a configuration key.
using CosRegionalHost = std::function<std::string(const std::string& fullBucket, const std::string& region)>;
std::string defaultCosRegionalHost(const std::string& fullBucket, const std::string& region);

// A client's settings, read once from the configuration.
struct CosOptions {
  // The configured endpoint, or the bucket's regional host.
  EndpointAddress endpoint;
  // The full bucket name: the bucket with "-" and the app id appended unless
  // it already ends with them; empty when the configuration names none (an
  // endpoint needs neither bucket nor region).
  std::string bucket;
  std::string region;
  std::string secretId;
  std::string secretKey;
  std::optional<std::string> securityToken;
  // 900 when not configured or not a decimal integer.
  std::int64_t signExpiresInSeconds = 900;
};

// Reads and checks the configuration: a missing required key raises a
// ConfigStateError (error_cos_config_keys), in the order a request needs
// them (the address, then the credentials); a bucket or region that cannot
// stand in the store's host name, or an endpoint that is no address, fails
// too.
CosOptions readCosOptions(const Json& config, const CosRegionalHost& regionalHost = defaultCosRegionalHost);

// A client of one bucket (see ObjectStoreClient for loop, lifetime and
// failures). The endpoint host is used as it is: apart from the default
// host, which begins with the full bucket name, the bucket is never put into
// the host or the path. The configuration is read and checked when the
// client is built (readCosOptions), before any request.
class TencentCOSClient : public ObjectStoreClientBase {
 public:
  explicit TencentCOSClient(const Json& config, const CosRegionalHost& regionalHost = defaultCosRegionalHost,
                            ObjectUploadLimits limits = {});
  ~TencentCOSClient() override;

  // Every object under `prefix` (one leading "/" dropped, no "/" added), all
  // pages joined; a page continues only when IsTruncated is "true" and it
  // names a NextMarker. `info` holds "key", "size", "etag" and
  // "lastModified".
  Task<std::vector<ListedObject>> listDir(std::string prefix) override;
  // One key: one DELETE; more: batch requests of at most 1000 keys, one after
  // another; the first failing batch (a failure status, or a reply that lists
  // an error) stops the deletion and raises. Empty keys are skipped, so that
  // no request ever addresses the bucket itself.
  Task<void> delObjects(std::vector<std::string> keys) override;
  // One PUT with the body's Content-MD5.
  Task<HttpResponse> putBody(std::string key, std::string body) override;
  // Above the single-request limit: parts of exactly partSize bytes with
  // their Content-MD5, aborted on any failure after the upload has started.
  Task<void> putLargeFile(const UploadSource& localFile, const std::string& key) override;

  const CosOptions& options() const { return options_; }
  std::string hostHeader() const;

  // "/" and the key without one leading "/", not encoded: what the
  // signature covers.
  static std::string signPath(const std::string& key);
  // The address: the endpoint's base path and the sign path encoded as a
  // path component, the query as a query component (blank as "+").
  std::string buildRequestUri(const std::string& key, const QueryParameters& query) const;

  using Request = ObjectRequest;
  Task<HttpResponse> request(Request request) override;

 private:
  Task<void> deleteMultipleObjects(std::vector<std::string> keys);

  CosOptions options_;
};

// One page of a bucket listing: its Contents, and the NextMarker when the
// page is truncated.
ListingPage readCosListPage(const std::string& body);

// The body of a batch delete: the keys without one leading "/", escaped,
// in a quiet-off Delete element.
std::string buildCosDeleteBody(const std::vector<std::string>& keys);
// Raises the "COS delete failed: " state error of the first Error in a
// batch delete's reply; a reply without errors passes.
void checkCosDeleteResult(const std::string& reply);

}  // namespace vellari
