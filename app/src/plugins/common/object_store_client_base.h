// What the object-store clients share: each request signed by the client and
// sent through its own HTTP client, deletes one key at a time, reads that
// give nothing for 404, and the split of file uploads between one request and
// an upload in parts.
#pragma once

#include "net/http_client.h"
#include "plugins/common/client_config.h"
#include "plugins/common/object_upload.h"
#include "plugins/common/pacer.h"
#include "plugins/common/request_helpers.h"
#include "services/sync/core/server/channels/storage_client.h"

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace vellari {

// One page of a listing as its reader gives it: the objects in the store's
// order, and the continuation token or marker of the next page ("" after the
// last page).
struct ListingPage {
  std::vector<ListedObject> objects;
  std::string next;
};
// The request of the page that follows `token` ("" for the first page).
using ListingPageRequest = std::function<ObjectRequest(const std::string& token)>;
// Reads one page from its reply body; a body that is no listing fails.
using ListingPageReader = std::function<ListingPage(const std::string& body)>;

// The objects of a ListBucketResult's Contents (an element that occurs once
// or many times; entries that are not elements are skipped): the key as the
// decoded text of Key; in `info` "key" and, with
// `details`, "size" (parseListedSize), "etag" and "lastModified", all from
// the listing's element texts; `more` adds a store's own fields.
std::vector<ListedObject> listedBucketContents(
    const Json& listBucketResult, bool details,
    const std::function<void(const Json& entry, Json& info)>& more = nullptr);

class ObjectStoreClientBase : public ObjectStoreClient {
 public:
  ~ObjectStoreClientBase() override;

  // Signs and sends one request; a status of 400 or more (a reply without
  // status counting as 500) raises the HTTP client's HttpError carrying the
  // reply, unless the request allows it.
  virtual Task<HttpResponse> request(ObjectRequest request) = 0;

  // What a reply of this store means: the common reading with the store's
  // own rules first, then what every object store retries (500, 502, 504).
  // Every decision on a reply (missing, retry) is taken here.
  ReplyClass classify(const HttpResponse& response) const;

  // One DELETE per non-empty key, in order; the first failure stops.
  Task<void> delObjects(std::vector<std::string> keys) override;
  // GET of the key; 404 gives nothing.
  Task<std::optional<Bytes>> getObject(std::string key, std::optional<ChannelResponseType> responseType) override;
  // The same GET, its body handed to the sink while it arrives.
  Task<bool> getObjectInto(std::string key, std::shared_ptr<ByteSink> sink) override;
  // GET of the key with a Range header; 404 gives nothing, 416 (nothing at
  // that offset) the empty text. A store that ignores the header and sends
  // the whole object is cut to the range.
  Task<std::optional<Bytes>> getObjectRange(std::string key, std::uint64_t offset, std::uint64_t length) override;
  // putBody of the bytes, turned once into the HTTP layer's text.
  Task<void> putObject(std::string key, Bytes bytes) override;
  // putBody of the whole file up to the limits' singleRequestMax
  // (inclusive), putLargeFile above it.
  Task<void> putFile(UploadSource localFile, std::string key) override;

 protected:
  // `deleteAllows`: statuses of a DELETE that count as done; `rules`: the
  // store's exceptions to the common reading of a reply.
  explicit ObjectStoreClientBase(ObjectUploadLimits limits, std::set<int> deleteAllows = {}, ReplyRules rules = {});

  // Every page of a listing joined: requests a page, reads it, and follows
  // its token until a page names none. Pages go one after another. A token
  // named twice, or more than kMaxListedEntries objects, fails the listing
  // (std::runtime_error).
  Task<std::vector<ListedObject>> listAllPages(ListingPageRequest pageRequest, ListingPageReader readPage);
  // One request that creates or replaces the object at `key` with `body`;
  // the store's reply.
  virtual Task<HttpResponse> putBody(std::string key, std::string body) = 0;
  // A file above the single-request limit, in parts of limits().partSize.
  virtual Task<void> putLargeFile(const UploadSource& localFile, const std::string& key) = 0;
  // Sends a signed request through the client's HTTP client with the status
  // rule of `request`; the body is returned as bytes. A request that is safe
  // to repeat (pacer.h) is tried again when classify() calls its reply
  // retryable or the transfer broke on the way.
  Task<HttpResponse> send(std::string method, std::string uri, HttpHeaders headers, std::optional<std::string> data,
                          std::set<int> allowedStatusCodes);
  // The same with any body (a file streamed from disk).
  Task<HttpResponse> send(std::string method, std::string uri, HttpHeaders headers, HttpBody body,
                          std::set<int> allowedStatusCodes);
  const ObjectUploadLimits& limits() const { return limits_; }

 private:
  ObjectUploadLimits limits_;
  std::set<int> deleteAllows_;
  ReplyRules rules_;
  std::unique_ptr<HttpClient> http_;
  // The sink of the object read that getObjectInto is making: its one GET
  // takes it on the way out (request() of each store signs and sends one
  // request through send), so no other request can feed it.
  std::shared_ptr<ByteSink> receiveInto_;
};

}  // namespace vellari
