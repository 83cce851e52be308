// An object store over HTTP on 127.0.0.1, and a client of it built the way
// the providers' clients are: its HTTP client comes from the provider HTTP
// client factory (so ProviderHttpFaults reach it), every request is signed in
// its query, statuses are checked by checkedRequest, keys are encoded segment
// by segment, listings are XML pages, and putFile goes up in parts
// (forEachFileChunk) that a complete-multipart body joins.
//
// The peer answers a wrong signature with 403 and an error body that echoes
// the signature it was given, as S3 does, so that a failure's texts can be
// checked for what they must not show.
#pragma once

#include "services/sync/core/server/channels/storage_client.h"
#include "support/loopback_http_server.h"

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vellari::test {

// "%XX" sequences decoded; anything else kept as it is.
std::string percentDecode(std::string_view text);
// The query's pairs as sent (still encoded); a bare key has an empty value.
std::vector<std::pair<std::string, std::string>> rawQuery(const std::string& query);
// The request's query, names and values percent-decoded; of a repeated name
// the last value.
std::map<std::string, std::string> decodedQuery(const LoopbackRequest& request);
// An XML error reply of an object store: Error with Code and Message `code`.
LoopbackResponse xmlError(const std::string& code, int status);

class HttpObjectStorePeer {
 public:
  explicit HttpObjectStorePeer(std::string secret);
  ~HttpObjectStorePeer();
  HttpObjectStorePeer(const HttpObjectStorePeer&) = delete;
  HttpObjectStorePeer& operator=(const HttpObjectStorePeer&) = delete;

  // "http://127.0.0.1:<port>/bucket"
  std::string endpoint() const;
  const std::string& secret() const { return secret_; }
  // Keys per page of a listing.
  void setPageSize(std::size_t n);

  // Every signature a request carried, right or wrong.
  std::vector<std::string> signaturesSeen() const;
  // The stored object, if any.
  std::optional<std::string> object(const std::string& key) const;
  // "<METHOD> <target>" of every request, in order.
  std::vector<std::string> requests() const;

  // The signature of a request: hex HMAC-SHA256 over method, the encoded
  // path and the canonical query without the signature, one per line.
  static std::string sign(const std::string& secret, const std::string& method, const std::string& encodedPath,
                          const std::string& canonicalQuery);

 private:
  LoopbackResponse handle(const LoopbackRequest& request);

  std::string secret_;
  mutable std::mutex mu_;
  std::map<std::string, std::string> objects_;
  // Parts of the uploads in progress, by upload id and part number.
  std::map<std::string, std::map<int, std::string>> uploads_;
  std::vector<std::string> signatures_;
  std::vector<std::string> requests_;
  std::size_t pageSize_ = 1000;
  int nextUpload_ = 1;
  std::unique_ptr<LoopbackHttpServer> server_;
};

// Configuration: "endpoint" and "accessKeySecret" (read through the
// configuration reader), "partSize" (bytes per part of putFile).
class HttpObjectStoreClient : public ObjectStoreClient {
 public:
  explicit HttpObjectStoreClient(Json config);
  ~HttpObjectStoreClient() override;

  Task<std::vector<ListedObject>> listDir(std::string prefix) override;
  Task<void> delObjects(std::vector<std::string> keys) override;
  Task<std::optional<std::string>> getObject(std::string key, std::optional<ChannelResponseType> responseType) override;
  Task<void> putObject(std::string bytes, std::string key) override;
  Task<void> putFile(UploadSource localFile, std::string key) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vellari::test
