/*
 * Builds the reads, deletes, listings and uploads of an object store on the few operations a
 * concrete store supplies: request, putBody and putLargeFile. A call fills an ObjectRequest and
 * passes it to the store's request(), which signs it and comes back through send() for pacing and
 * the status check. Statuses a call allows return as ordinary replies, and classify() then decides
 * whether the object is missing. The one piece of state that changes between calls is
 * `receiveInto_`, which hands a sink from getObjectInto to the next GET in send().
 */
#include "plugins/common/object_store_client_base.h"

#include "plugins/common/checked_request.h"
#include "plugins/common/listing_bound.h"
#include "plugins/common/provider_http.h"
#include "utils/utils.h"

#include <utility>

namespace vellari {

std::vector<ListedObject> listedBucketContents(const Json& listBucketResult, bool details,
                                               const std::function<void(const Json& entry, Json& info)>& more) {
  std::vector<ListedObject> out;
  for (const Json& entry : ensureList(xmlChild(listBucketResult, "Contents"))) {
    if (!entry.is_object()) continue;
    ListedObject object;
    // Two forms of the key are kept: `object.key` is decoded for use in requests, while `info`
    // holds the text just as the listing gave it.
    const std::string listedKey = xmlLeafText(entry, "Key");
    object.key = decodeXmlText(listedKey);
    object.info = {{"key", listedKey}};
    if (details) {
      object.info["size"] = parseListedSize(xmlLeafText(entry, "Size"));
      object.info["etag"] = xmlLeafText(entry, "ETag");
      object.info["lastModified"] = xmlLeafText(entry, "LastModified");
    }
    // Runs after the common fields are set, so a store can replace them as well as add its own.
    if (more) more(entry, object.info);
    out.push_back(std::move(object));
  }
  return out;
}

namespace {

// What every object store documents as worth another try besides the
// common 429 and 503: an internal error and a gateway that lost the reply.
const ReplyRules& objectStoreRules() {
  static const ReplyRules rules = {
      {500, ReplyClass::retryable, {}},
      {502, ReplyClass::retryable, {}},
      {504, ReplyClass::retryable, {}},
  };
  return rules;
}

}  // namespace

ObjectStoreClientBase::ObjectStoreClientBase(ObjectUploadLimits limits, std::set<int> deleteAllows, ReplyRules rules)
    : limits_(limits), deleteAllows_(std::move(deleteAllows)), rules_(std::move(rules)), http_(makeProviderHttpClient()) {
  // The shared rules go to the end because classifyReply takes the first match: a store's own rule
  // for 500, for example, wins over the general one.
  rules_.insert(rules_.end(), objectStoreRules().begin(), objectStoreRules().end());
}

ReplyClass ObjectStoreClientBase::classify(const HttpResponse& response) const {
  return classifyReply(response, rules_);
}

ObjectStoreClientBase::~ObjectStoreClientBase() = default;

Task<HttpResponse> ObjectStoreClientBase::send(std::string method, std::string uri, HttpHeaders headers,
                                               std::optional<std::string> data, std::set<int> allowedStatusCodes) {
  HttpBody body;
  // No data leaves the body null, whereas an empty string becomes a real body of zero bytes.
  if (data) body = std::make_shared<const std::string>(std::move(*data));
  HttpResponse response =
      co_await send(std::move(method), std::move(uri), std::move(headers), std::move(body), std::move(allowedStatusCodes));
  co_return response;
}

Task<HttpResponse> ObjectStoreClientBase::send(std::string method, std::string uri, HttpHeaders headers, HttpBody body,
                                               std::set<int> allowedStatusCodes) {
  HttpRequest sent = HttpRequest::make(std::move(method), std::move(uri));
  sent.headers = std::move(headers);
  sent.body = std::move(body);
  sent.responseType = ResponseType::bytes;
  // The exchange empties the slot as the sink is taken, so a later GET on this client gets its
  // body in the reply again. Other methods leave the slot alone.
  if (receiveInto_ && sent.method == "GET") sent.bodySink = std::exchange(receiveInto_, nullptr);
  // Method and URL are copied now because `sent` is moved into pacedSend, and checkReply still
  // needs them afterwards.
  const std::string sentMethod = sent.method;
  const std::string sentUrl = sent.url;
  // A local: the operand of a co_await builds no temporary (gcc 12).
  std::function<ReplyClass(const HttpResponse&)> reading = [this](const HttpResponse& reply) { return classify(reply); };
  HttpResponse response = co_await pacedSend(*http_, std::move(sent), std::move(reading));
  // pacedSend accepts every status, so this is the step that turns a refusal into an error unless
  // the caller allowed that status.
  co_return checkReply(std::move(response), sentMethod, sentUrl, allowedStatusCodes);
}

Task<std::vector<ListedObject>> ObjectStoreClientBase::listAllPages(ListingPageRequest pageRequest,
                                                                   ListingPageReader readPage) {
  std::vector<ListedObject> out;
  std::string token;
  ListingBound bound;
  for (;;) {
    ObjectRequest page = pageRequest(token);
    HttpResponse response = co_await request(std::move(page));
    ListingPage read = readPage(response.body);
    for (auto& object : read.objects) out.push_back(std::move(object));
    // Gets the running total rather than the page's own count, and runs before the break, so the
    // last page is held to the limit too.
    bound.page(out.size(), read.next);
    if (read.next.empty()) break;
    token = std::move(read.next);
  }
  co_return out;
}

Task<void> ObjectStoreClientBase::delObjects(std::vector<std::string> keys) {
  for (auto& key : keys) {
    // An empty key names no object, so it is passed over without a request.
    if (key.empty()) continue;
    ObjectRequest r;
    r.key = std::move(key);
    r.method = "DELETE";
    r.allowedStatusCodes = deleteAllows_;
    co_await request(std::move(r));
  }
}

Task<std::optional<Bytes>> ObjectStoreClientBase::getObject(std::string key, std::optional<ChannelResponseType>) {
  ObjectRequest r;
  r.key = std::move(key);
  r.method = "GET";
  r.allowedStatusCodes = {404};
  HttpResponse response = co_await request(std::move(r));
  if (classify(response) == ReplyClass::missing) co_return std::nullopt;
  co_return bytesOfText(response.body);
}

Task<bool> ObjectStoreClientBase::getObjectInto(std::string key, std::shared_ptr<ByteSink> sink) {
  ObjectRequest r;
  r.key = std::move(key);
  r.method = "GET";
  r.allowedStatusCodes = {404};
  // Clears the slot on every way out, exceptions included. If request() failed before send() took
  // the sink, the next GET would otherwise pour its body into a sink that belongs to this finished
  // read.
  struct DropSink {
    std::shared_ptr<ByteSink>& slot;
    ~DropSink() { slot.reset(); }
  } drop{receiveInto_};
  receiveInto_ = std::move(sink);
  HttpResponse response = co_await request(std::move(r));
  co_return classify(response) != ReplyClass::missing;
}

Task<std::optional<Bytes>> ObjectStoreClientBase::getObjectRange(std::string key, std::uint64_t offset,
                                                                  std::uint64_t length) {
  // Must come before the header is built: the last byte is computed as offset + length - 1, so
  // offset 10 with length 0 would ask for `bytes=10-9`.
  if (length == 0) co_return Bytes();
  ObjectRequest r;
  r.key = std::move(key);
  r.method = "GET";
  r.headers.set("range", byteRangeHeader(offset, length));
  // 416 is allowed because a read that starts at or past the end is a normal, empty result here;
  // rangeOfReply turns it into empty text.
  r.allowedStatusCodes = {404, 416};
  HttpResponse response = co_await request(std::move(r));
  if (classify(response) == ReplyClass::missing) co_return std::nullopt;
  co_return bytesOfText(rangeOfReply(response.statusCode, std::move(response.body), offset, length));
}

Task<void> ObjectStoreClientBase::putFile(UploadSource localFile, std::string key) {
  // With the default limit, a file of exactly 104857600 bytes goes up in one request and one of
  // 104857601 bytes goes up in parts. The limit also bounds how much readLocalFile below holds in
  // memory.
  if (localFileSize(localFile) > limits_.singleRequestMax) {
    co_await putLargeFile(localFile, key);
    co_return;
  }
  std::string bytes = readLocalFile(localFile);
  co_await putBody(std::move(key), std::move(bytes));
}

// Uses one request whatever the size; the split by size is made only in putFile.
Task<void> ObjectStoreClientBase::putObject(std::string key, Bytes bytes) {
  co_await putBody(std::move(key), textOfBytes(bytes));
}

}  // namespace vellari
