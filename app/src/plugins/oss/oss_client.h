// Aliyun OSS: objects of one bucket under its virtual host on the region's
// public endpoint, signed with the OSS header signature, listed with
// ListObjectsV2 in XML pages. Every request is sent through the client's own
// HTTP client; no client or credential outlives the operation that made it.
#pragma once

#include "plugins/common/object_store_client_base.h"
#include "plugins/common/request_helpers.h"

#include <functional>
#include <string>
#include <vector>

namespace vellari {

// Where the buckets of a region live. Only the constructor sets it, never a
// configuration key.
struct OssHosts {
  std::string scheme = "https";
  // The region's public endpoint host ("oss-cn-hangzhou.aliyuncs.com"),
  // optionally with a port; the bucket's host is the bucket, ".", and it.
  std::function<std::string(const std::string& region)> regionalHost = [](const std::string& region) {
    return "oss-" + region + ".aliyuncs.com";
  };
};

// The configuration as one request reads it, by exact key (no aliases, no
// trimming).
struct OssSettings {
  std::string accessKeyId;
  std::string accessKeySecret;
  // Empty without temporary credentials.
  std::string securityToken;
  std::string expiration;
  std::string region;
  std::string bucket;
};

// Reads `config`: an empty (or non-map) configuration, a credential that is
// not a text, or a bucket or region that is not a host name's label (letters,
// digits, "-") raises a ConfigStateError; securityToken and expiration
// default to "".
OssSettings readOssSettings(const Json& config);

// A client of one bucket (see ObjectStoreClient for loop, lifetime and
// failures). The configuration is read and checked when the client is built
// (readOssSettings), before any request; the client lives for one
// operation, so it holds no credentials outside it.
class AliOSSClient : public ObjectStoreClientBase {
 public:
  explicit AliOSSClient(const Json& config, OssHosts hosts = {});
  ~AliOSSClient() override;

  // Every object under `prefix` (one leading "/" dropped, as from every
  // key; no "/" added), all pages joined; a page
  // continues when IsTruncated is true (any case) and it names a
  // NextContinuationToken. `info` holds "key".
  Task<std::vector<ListedObject>> listDir(std::string prefix) override;
  Task<HttpResponse> putBody(std::string key, std::string body) override;
  // One PUT whatever the size, the file streamed from disk (never held in
  // memory whole).
  Task<void> putFile(UploadSource localFile, std::string key) override;

  // "https://<bucket>.<endpoint>/<key>" with the key encoded segment by
  // segment, and the query.
  std::string buildRequestUri(const OssSettings& settings, const std::string& key,
                              const QueryParameters& query) const;
  const OssSettings& settings() const { return settings_; }

  using Request = ObjectRequest;
  Task<HttpResponse> request(Request request) override;

 protected:
  Task<void> putLargeFile(const UploadSource& localFile, const std::string& key) override;

 private:
  Task<HttpResponse> signedRequest(Request request, HttpBody body);
  HttpHeaders putHeaders(const std::string& key, std::uint64_t length) const;

  OssSettings settings_;
  OssHosts hosts_;
};

// One page of a ListObjectsV2 reply: its Contents, and the continuation
// token when the page is truncated.
ListingPage readOssListPage(const std::string& body);

// The content type of a PUT, from the key's extension
// ("application/octet-stream" when it names none the client knows).
std::string ossContentType(const std::string& key);

}  // namespace vellari
