/*
 * Plays both ends of a small signed object store: a peer that keeps objects in memory behind a
 * loopback HTTP server, and a client that reaches it through the plugins' request helpers. Both
 * ends compute signatures with the same sign function, so a request passes only when the method,
 * path and query that arrive give the text the client signed. The peer's handle runs on the
 * server's thread and shares its maps and logs with the accessors under one mutex. On the client,
 * listings and multipart uploads feed a value from one reply into the next request.
 */
#include "support/http_object_store.h"

#include "plugins/common/checked_request.h"
#include "plugins/common/config_reader.h"
#include "plugins/common/file_chunks.h"
#include "plugins/common/provider_http.h"
#include "plugins/common/request_helpers.h"
#include "utils/digest.h"
#include "utils/encoding.h"
#include "utils/utils.h"

#include <algorithm>

namespace vellari::test {

std::string percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The bound asks for two characters after the "%": "%41" gives 4 * 16 + 1 = 65, an "A", while
    // a "%4" at the end or a "%zz" fails the test and is copied as it stands.
    if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> rawQuery(const std::string& query) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t start = 0;
  while (start < query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    std::string pair = query.substr(start, end - start);
    std::size_t eq = pair.find('=');
    // An empty pair, as between the two "&" of "a=1&&b", is dropped. Only the first "=" splits, so
    // "a=b=c" gives "a" and "b=c".
    if (!pair.empty()) out.emplace_back(pair.substr(0, eq), eq == std::string::npos ? "" : pair.substr(eq + 1));
    start = end + 1;
  }
  return out;
}

std::map<std::string, std::string> decodedQuery(const LoopbackRequest& request) {
  std::map<std::string, std::string> out;
  // Decoding comes after the split, so a "%26" inside a value is not taken for a separator.
  for (const auto& [name, value] : rawQuery(request.query())) out[percentDecode(name)] = percentDecode(value);
  return out;
}

namespace {

constexpr const char* kBucketPath = "/bucket";
constexpr const char* kSignatureName = "X-Vl-Signature";

std::string errorBody(const std::string& code, const std::string& extra = {}) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>" + code + "</Code>" + extra + "</Error>";
}

LoopbackResponse xml(std::string body, int status = 200) {
  return LoopbackResponse::text(std::move(body), status, "application/xml");
}

}  // namespace

LoopbackResponse xmlError(const std::string& code, int status) {
  return xml(errorBody(code, "<Message>" + code + "</Message>"), status);
}

std::string HttpObjectStorePeer::sign(const std::string& secret, const std::string& method,
                                      const std::string& encodedPath, const std::string& canonicalQuery) {
  // Path and query go in still encoded, exactly as they travel. A GET of key "a/b" without a query
  // signs "GET", "/bucket/a/b" and an empty last line.
  const std::string text = method + "\n" + encodedPath + "\n" + canonicalQuery;
  return hexEncode(digest::hmacSha256(secret, text));
}

HttpObjectStorePeer::HttpObjectStorePeer(std::string secret) : secret_(std::move(secret)) {
  // The server's thread can call handle from here on; the members it uses are constructed by the
  // time this body runs.
  server_ = std::make_unique<LoopbackHttpServer>([this](const LoopbackRequest& r) { return handle(r); });
}

// Stops the server's thread before the other members go, because a handle still running would use
// the mutex and the maps.
HttpObjectStorePeer::~HttpObjectStorePeer() { server_.reset(); }

std::string HttpObjectStorePeer::endpoint() const { return server_->url(kBucketPath); }

void HttpObjectStorePeer::setPageSize(std::size_t n) {
  std::lock_guard lock(mu_);
  pageSize_ = n;
}

std::vector<std::string> HttpObjectStorePeer::signaturesSeen() const {
  std::lock_guard lock(mu_);
  return signatures_;
}

// Returns a copy made under the lock, as a later PUT on the server's thread may replace the stored
// bytes.
std::optional<std::string> HttpObjectStorePeer::object(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = objects_.find(key);
  if (it == objects_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> HttpObjectStorePeer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

// Serves one request with the mutex held throughout, so an accessor sees the state before or after
// a request, not in between. It can call sign under the lock because sign is static and takes
// none. The signature is checked before the path is looked at, so a refused request leaves the
// objects and uploads untouched. An exception, such as std::stoi on a part number that is no
// number, becomes the server's 500 reply.
LoopbackResponse HttpObjectStorePeer::handle(const LoopbackRequest& request) {
  std::lock_guard lock(mu_);
  requests_.push_back(request.method + " " + request.target);
  const std::string path = request.path();
  std::string provided;
  std::vector<std::string> canonical;
  std::map<std::string, std::string> query;
  for (auto& [name, value] : rawQuery(request.query())) {
    // A signature cannot cover itself, so its pair stays out of the canonical text and out of the
    // query map.
    if (name == kSignatureName) {
      provided = value;
      continue;
    }
    canonical.push_back(name + "=" + value);
    query[percentDecode(name)] = percentDecode(value);
  }
  // Sorting makes the order of sending irrelevant: "prefix=a&list-type=2" becomes
  // "list-type=2&prefix=a". The client has to sign its pairs in this same order.
  std::sort(canonical.begin(), canonical.end());
  std::string canonicalQuery;
  for (const auto& pair : canonical) canonicalQuery += (canonicalQuery.empty() ? "" : "&") + pair;
  // Logged before the comparison, so refused signatures are kept too; an unsigned request adds an
  // empty string.
  signatures_.push_back(provided);
  if (provided != sign(secret_, request.method, path, canonicalQuery)) {
    // As S3 does: the reply names the signature it was given and the request
    // it expected to be signed.
    const std::string expected = request.method + "\n" + path + "\n" + canonicalQuery;
    return xml(
        errorBody("SignatureDoesNotMatch", "<SignatureProvided>" + provided + "</SignatureProvided><CanonicalRequest>" +
                                               escapeXml(expected) + "</CanonicalRequest>"),
        403);
  }
  if (path == kBucketPath) {
    if (request.method != "GET") return xml(errorBody("MethodNotAllowed"), 405);
    const std::string prefix = query["prefix"];
    const std::string after = query["continuation-token"];
    std::string body = "<ListBucketResult><Prefix>" + escapeXml(prefix) + "</Prefix>";
    // The map is sorted, so keys with a common prefix lie side by side. With keys a/1, a/2 and
    // a/3, prefix "a/" and two keys per page, the first page starts at a/1 and ends with token
    // a/2; upper_bound then starts the second page at a/3, without repeating a/2.
    auto it = after.empty() ? objects_.lower_bound(prefix) : objects_.upper_bound(after);
    std::size_t n = 0;
    std::string last;
    for (; it != objects_.end() && it->first.rfind(prefix, 0) == 0 && n < pageSize_; ++it, ++n) {
      body += "<Contents><Key>" + escapeXml(it->first) + "</Key><Size>" + std::to_string(it->second.size()) +
              "</Size></Contents>";
      last = it->first;
    }
    // Tells a full page from the end of the listing: there is more only if the key the loop
    // stopped at still has the prefix.
    const bool more = it != objects_.end() && it->first.rfind(prefix, 0) == 0;
    body += std::string("<IsTruncated>") + (more ? "true" : "false") + "</IsTruncated>";
    if (more) body += "<NextContinuationToken>" + escapeXml(last) + "</NextContinuationToken>";
    body += "</ListBucketResult>";
    return xml(std::move(body));
  }
  // The added slash keeps a path such as "/bucketful" from passing as a key of the bucket.
  if (path.rfind(std::string(kBucketPath) + "/", 0) != 0) return xml(errorBody("NoSuchBucket"), 404);
  const std::string key = percentDecode(path.substr(std::string(kBucketPath).size() + 1));
  if (request.method == "GET") {
    auto found = objects_.find(key);
    if (found == objects_.end()) return xml(errorBody("NoSuchKey"), 404);
    return LoopbackResponse::text(found->second, 200, "application/octet-stream");
  }
  if (request.method == "DELETE") {
    // A key that is not stored gets 204 as well, so deleting twice succeeds.
    objects_.erase(key);
    return LoopbackResponse::text("", 204);
  }
  // Has to come before the plain PUT below, which would store the part as the whole object.
  if (request.method == "PUT" && query.count("partNumber")) {
    auto upload = uploads_.find(query["uploadId"]);
    if (upload == uploads_.end()) return xml(errorBody("NoSuchUpload"), 404);
    // Kept by number, so parts may arrive in any order and a part sent again replaces the earlier
    // one.
    upload->second[std::stoi(query["partNumber"])] = request.body;
    return LoopbackResponse{200, {{"ETag", "\"part-" + query["partNumber"] + "\""}}, ""};
  }
  if (request.method == "PUT") {
    objects_[key] = request.body;
    return LoopbackResponse::text("", 200);
  }
  if (request.method == "POST" && query.count("uploads")) {
    const std::string id = "upload-" + std::to_string(nextUpload_++);
    // Creates the empty entry that later part and completion requests look for; without it they
    // would get NoSuchUpload.
    uploads_[id];
    return xml("<InitiateMultipartUploadResult><UploadId>" + id + "</UploadId></InitiateMultipartUploadResult>");
  }
  if (request.method == "POST" && query.count("uploadId")) {
    auto upload = uploads_.find(query["uploadId"]);
    if (upload == uploads_.end()) return xml(errorBody("NoSuchUpload"), 404);
    // Joins the parts that the body lists, not simply those that were stored, and checks each of
    // them first.
    Json parts = xmlToMap(request.body)["CompleteMultipartUpload"];
    std::string whole;
    int expected = 1;
    for (const auto& part : ensureList(parts.is_object() ? parts["Part"] : Json())) {
      const int number = std::stoi(part.at("PartNumber").get<std::string>());
      const std::string etag = decodeXmlText(part.at("ETag").get<std::string>());
      auto stored = upload->second.find(number);
      // Numbers must run 1, 2, 3 without a gap, each stored and named with the ETag its PUT
      // returned: "part-2" in quotes for part 2. A list of 1 and 3 fails at 3, where 2 was
      // expected. The upload then stays in place, so completion can be tried again.
      if (number != expected++ || stored == upload->second.end() || etag != "\"part-" + std::to_string(number) + "\"")
        return xml(errorBody("InvalidPart"), 400);
      whole += stored->second;
    }
    // Once joined, the upload is forgotten, and a second completion with its id gets NoSuchUpload.
    uploads_.erase(upload);
    objects_[key] = std::move(whole);
    return xml("<CompleteMultipartUploadResult/>");
  }
  return xml(errorBody("MethodNotAllowed"), 405);
}

struct HttpObjectStoreClient::Impl {
  // The reader is built from the member config, which is declared before it and so already filled;
  // the parameter c has been moved from by then.
  explicit Impl(Json c) : config(std::move(c)), reader(config, "Test store config missing required fields: {keys}") {}

  Json config;
  ConfigReader reader;
  std::unique_ptr<HttpClient> http = makeProviderHttpClient();

  // The signed request of `method` for `key` (empty: the bucket itself).
  HttpRequest request(const std::string& method, const std::string& key, QueryParameters query = {}) {
    const std::string endpoint = reader.readRequiredString({"endpoint"});
    const std::string secret = reader.readRequiredString({"accessKeySecret"});
    const std::string path = std::string(kBucketPath) + (key.empty() ? "" : "/" + strictEncodePath(key));
    const std::string signature = HttpObjectStorePeer::sign(secret, method, path, buildCanonicalQueryString(query));
    // Added after signing, since the peer takes this pair out before it computes its own
    // signature.
    query.emplace_back(kSignatureName, signature);
    HttpRequest r = HttpRequest::make(method, endpoint.substr(0, endpoint.size() - std::string(kBucketPath).size()) +
                                                  path + buildActualQueryString(query));
    r.responseType = ResponseType::bytes;
    return r;
  }

  // Request and statuses are taken by value, so the coroutine's frame owns them while it is
  // suspended.
  Task<HttpResponse> send(HttpRequest r, std::set<int> allowed = {}) {
    HttpResponse response = co_await checkedRequest(*http, std::move(r), std::move(allowed));
    co_return response;
  }
};

HttpObjectStoreClient::HttpObjectStoreClient(Json config) : impl_(std::make_unique<Impl>(std::move(config))) {}

HttpObjectStoreClient::~HttpObjectStoreClient() = default;

Task<std::vector<ListedObject>> HttpObjectStoreClient::listDir(std::string prefix) {
  prefix = normalizeObjectKey(prefix);
  std::vector<ListedObject> out;
  std::string token;
  // Asks for page after page until a reply is not marked as truncated. The first request carries
  // no token, which makes the peer start at the prefix.
  for (;;) {
    QueryParameters query = {{"list-type", "2"}, {"prefix", prefix}};
    if (!token.empty()) query.emplace_back("continuation-token", token);
    HttpRequest listing = impl_->request("GET", "", std::move(query));
    HttpResponse response = co_await impl_->send(std::move(listing));
    Json page = xmlToMap(response.body)["ListBucketResult"];
    if (!page.is_object()) break;
    for (const auto& entry : ensureList(page["Contents"])) {
      ListedObject object;
      object.key = entry.at("Key").get<std::string>();
      object.info = entry;
      out.push_back(std::move(object));
    }
    if (!page["IsTruncated"].is_string() || page["IsTruncated"].get<std::string>() != "true") break;
    // The peer escapes the token for XML; undone here, it is again the plain last key that the
    // peer compares its keys with.
    token = decodeXmlText(page["NextContinuationToken"].get<std::string>());
  }
  co_return out;
}

// Each deletion is awaited before the next is built, so an exception from one leaves the later
// keys undeleted.
Task<void> HttpObjectStoreClient::delObjects(std::vector<std::string> keys) {
  for (const auto& key : keys) {
    HttpRequest r = impl_->request("DELETE", normalizeObjectKey(key));
    co_await impl_->send(std::move(r));
  }
}

Task<std::optional<std::string>> HttpObjectStoreClient::getObject(std::string key, std::optional<ChannelResponseType>) {
  HttpRequest r = impl_->request("GET", normalizeObjectKey(key));
  // Lets a 404 come back as a reply, to be turned into nullopt rather than treated as a failure.
  std::set<int> allowed = {404};
  HttpResponse response = co_await impl_->send(std::move(r), std::move(allowed));
  if (response.statusCode == 404) co_return std::nullopt;
  co_return std::move(response.body);
}

Task<void> HttpObjectStoreClient::putObject(std::string bytes, std::string key) {
  HttpRequest r = impl_->request("PUT", normalizeObjectKey(key));
  r.setBytes(std::move(bytes));
  co_await impl_->send(std::move(r));
}

Task<void> HttpObjectStoreClient::putFile(UploadSource localFile, std::string key) {
  key = normalizeObjectKey(key);
  // Without a configured size, a part has 33554432 bytes, which is 32 MiB.
  const std::size_t partSize = std::stoull(impl_->reader.readOptionalString({"partSize"}).value_or("33554432"));
  HttpRequest start = impl_->request("POST", key, {{"uploads", nullptr}});
  HttpResponse started = co_await impl_->send(std::move(start));
  Json result = xmlToMap(started.body)["InitiateMultipartUploadResult"];
  const std::string uploadId = result["UploadId"].get<std::string>();
  std::vector<UploadedPart> parts;
  Impl& impl = *impl_;
  // The callback is a coroutine that reaches its captures through the lambda object. Kept as a
  // named local, together with key, uploadId and parts, it outlives each suspended call, because
  // forEachFileChunk is awaited to its end below.
  FileChunkCallback upload = [&](std::uint64_t, int part, std::string bytes) -> Task<void> {
    HttpRequest r = impl.request("PUT", key, {{"partNumber", part}, {"uploadId", uploadId}});
    r.setBytes(std::move(bytes));
    HttpResponse response = co_await impl.send(std::move(r));
    UploadedPart uploaded;
    uploaded.partNumber = part;
    // The completion has to repeat this ETag for the part; an empty one would be refused as
    // InvalidPart.
    uploaded.etag = response.headers.get("etag").value_or("");
    parts.push_back(std::move(uploaded));
  };
  co_await forEachFileChunk(localFile, upload, partSize);
  HttpRequest complete = impl_->request("POST", key, {{"uploadId", uploadId}});
  complete.setBytes(buildCompleteMultipartBody(parts));
  co_await impl_->send(std::move(complete));
}

}  // namespace vellari::test
