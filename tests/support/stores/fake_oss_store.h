// A loopback stand-in of Aliyun OSS, written from the store's protocol: one
// bucket under its virtual host (<bucket>.oss-<region>.localhost), objects
// and ListObjectsV2 listings in XML pages. It recomputes every request's
// "OSS <id>:<signature>" header signature on its own, from the request as
// received (method, Content-MD5, Content-Type, the date, the x-oss- headers,
// the bucket and decoded key and the signed sub-resources), and refuses a
// wrong one with 403; it refuses a date more than 15 minutes off and
// requires the security token when it has one.
#pragma once

#include "support/loopback_http_server.h"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vellari::test {

class FakeOssStore {
 public:
  FakeOssStore(std::string accessKeyId, std::string accessKeySecret, std::string region, std::string bucket);
  ~FakeOssStore();
  FakeOssStore(const FakeOssStore&) = delete;
  FakeOssStore& operator=(const FakeOssStore&) = delete;

  // The region's endpoint as the client's host hook gives it:
  // "oss-<region>.localhost:<port>" (scheme http).
  std::string regionalHost(const std::string& region) const;
  const std::string& accessKeyId() const { return accessKeyId_; }
  const std::string& accessKeySecret() const { return secret_; }
  const std::string& region() const { return region_; }
  const std::string& bucket() const { return bucket_; }
  void setPageSize(std::size_t n);
  void setSecurityToken(std::string token);

  // Stores an object without a request.
  void seed(const std::string& key, std::string bytes);
  std::optional<std::string> object(const std::string& key) const;
  std::size_t objectCount() const;
  // Every request as received, in order.
  std::vector<LoopbackRequest> received() const;
  // "<METHOD> <target>" of every request, in order.
  std::vector<std::string> requests() const;
  // Every signature a request carried.
  std::vector<std::string> signaturesSeen() const;

 private:
  LoopbackResponse handle(const LoopbackRequest& request);

  std::string accessKeyId_, secret_, region_, bucket_;
  std::optional<std::string> token_;
  mutable std::mutex mu_;
  std::map<std::string, std::string> objects_;
  std::vector<LoopbackRequest> received_;
  std::vector<std::string> signatures_;
  std::size_t pageSize_ = 1000;
  std::unique_ptr<LoopbackHttpServer> server_;
};

}  // namespace vellari::test
