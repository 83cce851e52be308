/*
 * Holds both ends of a small signed object-store protocol: a bucket served on loopback and a
 * client for it. Both ends call FakeHttpObjectStore::sign. The client adds the result to the query
 * as one more parameter, and route takes it out, sorts the other pairs and computes the signature
 * again before it picks an operation. Each client method builds its request with Impl::request and
 * sends it with Impl::send. putFile chains three kinds of request, carrying the upload id from the
 * first reply and the ETags of the parts to the last.
 */
#include "support/stores/fake_http_object_store.h"

#include "plugins/common/checked_request.h"
#include "plugins/common/config_reader.h"
#include "plugins/common/file_chunks.h"
#include "plugins/common/provider_http.h"
#include "plugins/common/request_helpers.h"
#include "utils/digest.h"
#include "utils/encoding.h"
#include "utils/utils.h"

#include <algorithm>
#include <map>
#include <set>

namespace vellari::test {

namespace {

// Used by both ends: endpoint includes it, Impl::request cuts it off again, and route expects it
// in front of each key.
constexpr const char* kBucketPath = "/bucket";
constexpr const char* kSignatureName = "X-Vl-Signature";

// extra goes in as it is, so it can hold elements of its own.
std::string errorBody(const std::string& code, const std::string& extra = {}) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>" + code + "</Code>" + extra + "</Error>";
}

LoopbackResponse xml(std::string body, int status = 200) {
  return LoopbackResponse::text(std::move(body), status, "application/xml");
}

}  // namespace

std::string FakeHttpObjectStore::sign(const std::string& secret, const std::string& method,
                                      const std::string& encodedPath, const std::string& canonicalQuery) {
  // The query's line is there even when empty: a GET of "a b" signs "GET", "/bucket/a%20b" and an
  // empty last line. The body is not part of the text.
  const std::string text = method + "\n" + encodedPath + "\n" + canonicalQuery;
  return hexEncode(digest::hmacSha256(secret, text));
}

FakeHttpObjectStore::FakeHttpObjectStore(std::string secret)
    : secret_(std::move(secret)),
      bucket_([this](const LoopbackRequest& r, FakeBucket::Contents& c) { return route(r, c); }) {}

std::string FakeHttpObjectStore::endpoint() const { return bucket_.url(kBucketPath); }

LoopbackResponse FakeHttpObjectStore::route(const LoopbackRequest& request, FakeBucket::Contents& bucket) {
  const std::string path = request.path();
  std::string provided;
  std::vector<std::string> canonical;
  std::map<std::string, std::string> query;
  // The signature cannot cover itself, so it is set aside. The other pairs are kept twice: still
  // encoded for the signature, and decoded for the operations.
  for (auto& [name, value] : rawQuery(request.query())) {
    if (name == kSignatureName) {
      provided = value;
      continue;
    }
    canonical.push_back(name + "=" + value);
    query[percentDecode(name)] = percentDecode(value);
  }
  // Sorting makes the order in the address irrelevant: "prefix=a&list-type=2" is checked as
  // "list-type=2&prefix=a". The client's buildCanonicalQueryString has to arrive at the same text.
  std::sort(canonical.begin(), canonical.end());
  std::string canonicalQuery;
  for (const auto& pair : canonical) canonicalQuery += (canonicalQuery.empty() ? "" : "&") + pair;
  bucket.recordSignature(provided);
  // A request without a signature leaves provided empty, which never equals the 64 hex digits of
  // sign, so it is refused here as well.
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
    // A first request has no token and so passes an empty string; later ones pass the page.last of
    // the page before.
    const FakeBucket::Page page = bucket.page(prefix, query["continuation-token"]);
    std::string body = "<ListBucketResult><Prefix>" + escapeXml(prefix) + "</Prefix>";
    for (const auto& object : page.objects)
      body += "<Contents><Key>" + escapeXml(object->first) + "</Key><Size>" + std::to_string(object->second.size()) +
              "</Size></Contents>";
    body += std::string("<IsTruncated>") + (page.more ? "true" : "false") + "</IsTruncated>";
    if (page.more) body += "<NextContinuationToken>" + escapeXml(page.last) + "</NextContinuationToken>";
    body += "</ListBucketResult>";
    return xml(std::move(body));
  }
  // The slash is part of the test, so "/bucket2/x" is not taken for a key in this bucket.
  if (path.rfind(std::string(kBucketPath) + "/", 0) != 0) return xml(errorBody("NoSuchBucket"), 404);
  const std::string key = percentDecode(path.substr(std::string(kBucketPath).size() + 1));
  if (request.method == "GET") {
    if (auto reply = bucket.objectReply(key)) return *reply;
    return xml(errorBody("NoSuchKey"), 404);
  }
  if (request.method == "DELETE") {
    bucket.erase(key);
    return LoopbackResponse::text("", 204);
  }
  // Has to come before the plain PUT, or a part would replace the whole object.
  if (request.method == "PUT" && query.count("partNumber")) {
    if (!bucket.putPart(query["uploadId"], std::stoi(query["partNumber"]), request.body))
      return xml(errorBody("NoSuchUpload"), 404);
    // Names the part by its number, not its content: part 3 gets "part-3" in quotes. namedByNumber
    // expects just that at completion, so a client must return the ETag it was given and keep it
    // with the right number.
    return LoopbackResponse{200, {{"ETag", "\"part-" + query["partNumber"] + "\""}}, ""};
  }
  if (request.method == "PUT") {
    bucket.put(key, request.body);
    return LoopbackResponse::text("", 200);
  }
  if (request.method == "POST" && query.count("uploads")) {
    const std::string id = bucket.startUpload("upload-");
    return xml("<InitiateMultipartUploadResult><UploadId>" + id + "</UploadId></InitiateMultipartUploadResult>");
  }
  if (request.method == "POST" && query.count("uploadId")) {
    auto namedByNumber = [](int number, const std::string&, const std::string& etag) {
      return etag == "\"part-" + std::to_string(number) + "\"";
    };
    switch (bucket.completeUpload(query["uploadId"], key, FakeBucket::completedParts(request.body), namedByNumber)) {
      case FakeBucket::Completion::noSuchUpload: return xml(errorBody("NoSuchUpload"), 404);
      case FakeBucket::Completion::invalidPart: return xml(errorBody("InvalidPart"), 400);
      case FakeBucket::Completion::done: break;
    }
    return xml("<CompleteMultipartUploadResult/>");
  }
  return xml(errorBody("MethodNotAllowed"), 405);
}

struct FakeHttpObjectStoreClient::Impl {
  // config is declared before reader and is therefore filled first. The reader is built from the
  // member, since the parameter has been moved from by then.
  explicit Impl(Json c) : config(std::move(c)), reader(config, "Test store config missing required fields: {keys}") {}

  Json config;
  ConfigReader reader;
  std::unique_ptr<HttpClient> http = makeProviderHttpClient();

  // The signed request of `method` for `key` (empty: the bucket itself).
  HttpRequest request(const std::string& method, const std::string& key, QueryParameters query = {}) {
    const std::string endpoint = reader.readRequiredString({"endpoint"});
    const std::string secret = reader.readRequiredString({"accessKeySecret"});
    const std::string path = std::string(kBucketPath) + (key.empty() ? "" : "/" + strictEncodePath(key));
    // Signed before the signature is added to the query, because route leaves that parameter out
    // when it computes its own. The same encoded path goes into the signature and the address, so
    // the two cannot differ.
    const std::string signature = FakeHttpObjectStore::sign(secret, method, path, buildCanonicalQueryString(query));
    query.emplace_back(kSignatureName, signature);
    HttpRequest r = HttpRequest::make(method, endpoint.substr(0, endpoint.size() - std::string(kBucketPath).size()) +
                                                  path + buildActualQueryString(query));
    r.responseType = ResponseType::bytes;
    return r;
  }

  // The request and the statuses are taken by value, so they live in the coroutine's own frame
  // while it is suspended. allowed names statuses the caller handles itself, such as 404 in
  // getObject.
  Task<HttpResponse> send(HttpRequest r, std::set<int> allowed = {}) {
    HttpResponse response = co_await checkedRequest(*http, std::move(r), std::move(allowed));
    co_return response;
  }
};

FakeHttpObjectStoreClient::FakeHttpObjectStoreClient(Json config) : impl_(std::make_unique<Impl>(std::move(config))) {}

FakeHttpObjectStoreClient::~FakeHttpObjectStoreClient() = default;

// Asks for page after page and gathers the entries in the order they come. Keys are decoded from
// XML, while info keeps the entry as it was parsed.
Task<std::vector<ListedObject>> FakeHttpObjectStoreClient::listDir(std::string prefix) {
  prefix = normalizeObjectKey(prefix);
  std::vector<ListedObject> out;
  std::string token;
  for (;;) {
    QueryParameters query = {{"list-type", "2"}, {"prefix", prefix}};
    if (!token.empty()) query.emplace_back("continuation-token", token);
    HttpRequest listing = impl_->request("GET", "", std::move(query));
    HttpResponse response = co_await impl_->send(std::move(listing));
    Json page = xmlToMap(response.body)["ListBucketResult"];
    // A reply without a result element ends the listing with what has been gathered so far.
    if (!page.is_object()) break;
    for (const auto& entry : ensureList(page["Contents"])) {
      ListedObject object;
      object.key = decodeXmlText(entry.at("Key").get<std::string>());
      object.info = entry;
      out.push_back(std::move(object));
    }
    // The flag is compared as text, since the parsed XML holds it as a string. Anything but
    // "true", or no flag at all, ends the loop, so the token below is read only when another page
    // was announced.
    if (!page["IsTruncated"].is_string() || page["IsTruncated"].get<std::string>() != "true") break;
    token = decodeXmlText(page["NextContinuationToken"].get<std::string>());
  }
  co_return out;
}

Task<void> FakeHttpObjectStoreClient::delObjects(std::vector<std::string> keys) {
  // One request per key, each awaited before the next. An exception on the way leaves the earlier
  // keys deleted and the later ones unsent.
  for (const auto& key : keys) {
    HttpRequest r = impl_->request("DELETE", normalizeObjectKey(key));
    co_await impl_->send(std::move(r));
  }
}

Task<std::optional<Bytes>> FakeHttpObjectStoreClient::getObject(std::string key, std::optional<ChannelResponseType>) {
  HttpRequest r = impl_->request("GET", normalizeObjectKey(key));
  // Lets a missing object come back as a normal reply, which becomes an empty optional instead of
  // a failure.
  std::set<int> allowed = {404};
  HttpResponse response = co_await impl_->send(std::move(r), std::move(allowed));
  if (response.statusCode == 404) co_return std::nullopt;
  co_return bytesOfText(response.body);
}

Task<void> FakeHttpObjectStoreClient::putObject(std::string key, Bytes bytes) {
  HttpRequest r = impl_->request("PUT", normalizeObjectKey(key));
  // The body can be set after signing because the signature covers only method, path and query.
  r.setBytes(textOfBytes(bytes));
  co_await impl_->send(std::move(r));
}

Task<void> FakeHttpObjectStoreClient::putFile(UploadSource localFile, std::string key) {
  key = normalizeObjectKey(key);
  // The default is 32 * 1024 * 1024 bytes, or 32 MiB. stoull throws if the setting does not start
  // with a number.
  const std::size_t partSize = std::stoull(impl_->reader.readOptionalString({"partSize"}).value_or("33554432"));
  HttpRequest start = impl_->request("POST", key, {{"uploads", nullptr}});
  HttpResponse started = co_await impl_->send(std::move(start));
  Json result = xmlToMap(started.body)["InitiateMultipartUploadResult"];
  const std::string uploadId = result["UploadId"].get<std::string>();
  std::vector<UploadedPart> parts;
  Impl& impl = *impl_;
  // Captures key, uploadId and parts by reference. That holds because forEachFileChunk is awaited
  // in this same coroutine, so they outlive each call.
  FileChunkCallback upload = [&](std::uint64_t, int part, std::string bytes) -> Task<void> {
    HttpRequest r = impl.request("PUT", key, {{"partNumber", part}, {"uploadId", uploadId}});
    r.setBytes(std::move(bytes));
    HttpResponse response = co_await impl.send(std::move(r));
    UploadedPart uploaded;
    uploaded.partNumber = part;
    // Kept with its quotes, as the completion body has to return it. A missing header gives an
    // empty ETag, which namedByNumber does not accept.
    uploaded.etag = response.headers.get("etag").value_or("");
    parts.push_back(std::move(uploaded));
  };
  co_await forEachFileChunk(localFile, upload, partSize);
  // Sent only after the parts are all up, since the body lists the number and ETag of each.
  HttpRequest complete = impl_->request("POST", key, {{"uploadId", uploadId}});
  complete.setBytes(buildCompleteMultipartBody(parts));
  co_await impl_->send(std::move(complete));
}

}  // namespace vellari::test
