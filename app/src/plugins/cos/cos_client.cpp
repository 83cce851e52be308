/*
 * Turns object operations on one COS bucket into signed HTTP requests. The constructor reads the
 * configuration into options_, which the methods afterwards only read. Listing, deleting and
 * uploading each fill a Request and hand it to request(), which derives the address and the
 * signature from the same key and query. Replies in XML are read by free functions that need no
 * client, and their errors surface as exceptions. The order inside request() matters, because the
 * signer must be given the headers as they will be sent.
 */
#include "plugins/cos/cos_client.h"

#include "plugins/common/multipart_upload.h"
#include "plugins/common/request_helpers.h"
#include "plugins/s3/s3_client.h"
#include "plugins/signing/cos_signer.h"
#include "plugins/signing/sign_time.h"
#include "utils/clock.h"
#include "utils/digest.h"
#include "utils/encoding.h"
#include "utils/text.h"
#include "utils/utils.h"

#include <charconv>
#include <stdexcept>

namespace vellari {

namespace {

// The store takes at most 1000 keys in one batch delete, so a larger value would make long
// deletions fail.
constexpr std::size_t kDeleteBatch = 1000;
constexpr std::int64_t kDefaultSignExpiresInSeconds = 900;

// The path component's characters that an address keeps as they are besides
// the unreserved ones: the slash, ":", "@" and the sub-delimiters.
constexpr std::string_view kPathKeeps = "/:@!$&'()*+,;=";

}  // namespace

std::string defaultCosRegionalHost(const std::string& fullBucket, const std::string& region) {
  return fullBucket + ".cos." + region + ".myqcloud.com";
}

namespace {

// The first key that is present and not null decides: when its text is not wholly a decimal
// integer the default is returned at once, without a look at the second key. "600" gives 600;
// "600s" gives 900, because parsing stops before the end of the text.
std::int64_t signExpiresInSeconds(const Json& config) {
  if (!config.is_object()) return kDefaultSignExpiresInSeconds;
  for (const char* key : {"signExpiresInSeconds", "expiresInSeconds"}) {
    auto it = config.find(key);
    if (it == config.end() || it->is_null()) continue;
    const std::string text = configValueText(*it);
    std::int64_t seconds = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    if (ec != std::errc() || end != text.data() + text.size()) return kDefaultSignExpiresInSeconds;
    return seconds;
  }
  return kDefaultSignExpiresInSeconds;
}

// The store's aliases.
const std::vector<std::string> kSchemeKeys = {"scheme", "protocol"};
const std::vector<std::string> kEndpointKeys = {"endpoint", "baseUrl", "domain", "host"};
const std::vector<std::string> kBucketKeys = {"bucket"};
const std::vector<std::string> kAppIdKeys = {"appId", "appid"};
const std::vector<std::string> kRegionKeys = {"region"};
const std::vector<std::string> kSecretIdKeys = {"secretId", "accessKeyId", "tmpSecretId"};
const std::vector<std::string> kSecretKeyKeys = {"secretKey", "accessKeySecret", "tmpSecretKey"};
const std::vector<std::string> kTokenKeys = {"securityToken", "sessionToken", "token", "tmpToken",
                                             "xCosSecurityToken"};

}  // namespace

CosOptions readCosOptions(const Json& config, const CosRegionalHost& regionalHost) {
  const ConfigReader reader = ConfigReader::translated(config, "error_cos_config_keys");
  CosOptions o;
  const std::string scheme = reader.readOptionalString(kSchemeKeys).value_or("https");
  const auto endpoint = reader.readOptionalString(kEndpointKeys);
  // The address first: without an endpoint it needs the bucket and region.
  if (!endpoint || reader.readOptionalString(kBucketKeys)) {
    o.bucket = reader.readRequiredString(kBucketKeys);
    const auto appId = reader.readOptionalString(kAppIdKeys);
    // Bucket "archive" with app id "125" becomes "archive-125"; a bucket already written as
    // "archive-125" stays, so the id is not appended twice.
    if (appId && !o.bucket.ends_with("-" + *appId)) o.bucket += "-" + *appId;
  }
  if (!endpoint) o.region = reader.readRequiredString(kRegionKeys);
  else o.region = reader.readOptionalString(kRegionKeys).value_or("");
  if (endpoint) {
    // A configured endpoint decides the host alone. Bucket and region are then kept as plain
    // settings, so they skip the host label check of the other branch.
    o.endpoint = parseEndpoint(*endpoint, scheme);
  } else {
    // Both become labels of the store's own host name.
    if (!isHostLabelText(o.bucket) || !isHostLabelText(o.region))
      throw ConfigStateError("Tencent COS bucket and region may hold only letters, digits and \"-\"");
    o.endpoint = parseEndpoint(regionalHost(o.bucket, o.region), scheme);
  }
  o.securityToken = reader.readOptionalString(kTokenKeys);
  o.secretId = reader.readRequiredString(kSecretIdKeys);
  o.secretKey = reader.readRequiredString(kSecretKeyKeys);
  o.signExpiresInSeconds = signExpiresInSeconds(config);
  return o;
}

TencentCOSClient::TencentCOSClient(const Json& config, const CosRegionalHost& regionalHost,
                                   ObjectUploadLimits limits)
    : ObjectStoreClientBase(limits), options_(readClientOptions([&] { return readCosOptions(config, regionalHost); })) {}

TencentCOSClient::~TencentCOSClient() = default;

// Uses the same hostWithPort(true) call as buildRequestUri, so the Host header given to the signer
// agrees with the host in the address.
std::string TencentCOSClient::hostHeader() const { return options_.endpoint.hostWithPort(true); }

std::string TencentCOSClient::signPath(const std::string& key) { return "/" + normalizeObjectKey(key); }

// Encodes only here, while the signer receives the raw path and parameters. A null value counts as
// empty and is written as a bare name: the pairs prefix = "a b" and delete = null give
// "?prefix=a+b&delete".
std::string TencentCOSClient::buildRequestUri(const std::string& key, const QueryParameters& query) const {
  const EndpointAddress& endpoint = options_.endpoint;
  std::string uri = endpoint.scheme + "://" + endpoint.hostWithPort(true) + endpoint.basePath +
                    percentEncode(signPath(key), kPathKeeps);
  char separator = '?';
  for (const auto& [name, value] : normalizeQueryParameters(query)) {
    uri += separator;
    uri += percentEncode(name, {}, true);
    if (!value.empty()) uri += "=" + percentEncode(value, {}, true);
    separator = '&';
  }
  return uri;
}

Task<HttpResponse> TencentCOSClient::request(Request r) {
  // One instant serves both the Date header and the signature, so the two cannot name different
  // times.
  const auto now = Clock::now();
  const std::string uri = buildRequestUri(r.key, r.query);
  HttpHeaders headers;
  headers.add("Host", hostHeader());
  headers.add("Date", signing::formatHttpDate(now));
  // Merged after Host and Date, so a caller's header of the same name replaces the one set above.
  mergeCallerHeaders(headers, r.headers);
  // The configured token is set after the merge, so that it wins over a caller's header, and
  // before signing, so that the signer sees it.
  if (options_.securityToken) headers.set("x-cos-security-token", *options_.securityToken);
  signing::CosCredentials credentials{options_.secretId, options_.secretKey};
  const std::string authorization =
      signing::buildCosAuthorization(credentials, headers, r.method, now, normalizeQueryParameters(r.query),
                                     signPath(r.key), options_.signExpiresInSeconds);
  // Added last, because its value is computed from the headers above; a signed header changed
  // after this point would no longer match the signature.
  headers.add("Authorization", authorization);

  HttpResponse response =
      co_await send(r.method, uri, std::move(headers), std::move(r.data), std::move(r.allowedStatusCodes));
  co_return response;
}

Task<std::vector<ListedObject>> TencentCOSClient::listDir(std::string prefix) {
  prefix = normalizeObjectKey(prefix);
  // The prefix is captured by value, so the closure does not depend on this coroutine's variable.
  // An empty marker stands for the first page and is left out of the query; a later page sends the
  // marker that readCosListPage put into page.next.
  ListingPageRequest page = [prefix](const std::string& marker) {
    Request r;
    r.method = "GET";
    r.query = {{"prefix", prefix}, {"max-keys", "1000"}};
    if (!marker.empty()) r.query.emplace_back("marker", marker);
    return r;
  };
  ListingPageReader reader = readCosListPage;
  std::vector<ListedObject> out = co_await listAllPages(std::move(page), std::move(reader));
  co_return out;
}

// The flag is compared exactly, and without it page.next stays empty. The marker is unescaped
// because buildRequestUri encodes it anew: "a&amp;b" in the reply must go back as "a&b", or the
// listing would continue from a different key.
ListingPage readCosListPage(const std::string& body) {
  Json result = xmlListBucketResult(body);
  ListingPage page;
  page.objects = listedBucketContents(result, true);
  // Element text: sent back as a value, it must be the text itself.
  if (xmlLeafText(result, "IsTruncated") == "true") page.next = decodeXmlText(xmlLeafText(result, "NextMarker"));
  return page;
}

// Quiet is false, so the reply names the deleted keys as well as the failed ones;
// checkCosDeleteResult looks only at the failures. Stripping the slash comes before escaping, so
// the key "/a&b" is written as "a&amp;b".
std::string buildCosDeleteBody(const std::vector<std::string>& keys) {
  std::string body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Delete><Quiet>false</Quiet>";
  for (const auto& key : keys) body += "<Object><Key>" + escapeXml(normalizeObjectKey(key)) + "</Key></Object>";
  body += "</Delete>";
  return body;
}

// A batch delete can answer with a success status although some keys failed, so the body has to be
// read. A lone Error parses to a map and several to a list; ensureList makes both a list, whose
// first entry is reported.
void checkCosDeleteResult(const std::string& reply) {
  const Json errors = ensureList(xmlChild(xmlChild(xmlToMap(reply), "DeleteResult"), "Error"));
  if (errors.empty()) return;
  const Json& first = errors[0];
  if (!first.is_object()) throw std::runtime_error("Bad state: COS delete failed.");
  std::string code = decodeXmlText(xmlLeafText(first, "Code"));
  if (code.empty()) code = "Unknown";
  const std::string message = decodeXmlText(xmlLeafText(first, "Message"));
  // Trimming drops the blank left by an empty message: an Error with neither code nor message ends
  // in "COS delete failed: Unknown".
  throw std::runtime_error("Bad state: " + std::string(trimAscii("COS delete failed: " + code + " " + message)));
}

Task<void> TencentCOSClient::delObjects(std::vector<std::string> keys) {
  // An empty key would address the bucket itself.
  std::erase_if(keys, [](const std::string& key) { return normalizeObjectKey(key).empty(); });
  if (keys.empty()) co_return;
  // Counted after the empty keys are gone, so the list "", "a" goes out as a plain DELETE of "a".
  if (keys.size() == 1) {
    Request single;
    single.key = std::move(keys[0]);
    single.method = "DELETE";
    co_await request(std::move(single));
    co_return;
  }
  // 2500 keys go out as batches of 1000, 1000 and 500. Each batch is awaited before the next is
  // built, so when the second fails the first is already deleted and the third is never sent.
  for (std::size_t at = 0; at < keys.size(); at += kDeleteBatch) {
    const std::size_t end = std::min(keys.size(), at + kDeleteBatch);
    std::vector<std::string> batch(keys.begin() + static_cast<std::ptrdiff_t>(at),
                                   keys.begin() + static_cast<std::ptrdiff_t>(end));
    co_await deleteMultipleObjects(std::move(batch));
  }
}

// The request's key stays empty, so the call addresses the bucket, and the null value makes the
// query the bare "?delete". Length and digest are taken from the body before it is moved into the
// request.
Task<void> TencentCOSClient::deleteMultipleObjects(std::vector<std::string> keys) {
  std::string body = buildCosDeleteBody(keys);
  Request batch;
  batch.method = "POST";
  batch.query = {{"delete", nullptr}};
  batch.headers.add("Content-Type", "application/xml");
  batch.headers.add("Content-Length", std::to_string(body.size()));
  batch.headers.add("Content-MD5", contentMd5(body));
  batch.data = std::move(body);
  HttpResponse response = co_await request(std::move(batch));
  checkCosDeleteResult(response.body);
}

Task<HttpResponse> TencentCOSClient::putBody(std::string key, std::string bytes) {
  Request r;
  r.key = std::move(key);
  r.method = "PUT";
  r.headers.add("Content-Length", std::to_string(bytes.size()));
  r.headers.add("Content-MD5", contentMd5(bytes));
  // Moved only after the length and digest above have been read from it.
  r.data = std::move(bytes);
  HttpResponse response = co_await request(std::move(r));
  co_return response;
}

// Parts go through request(), so each is dated and signed when it is sent and a long upload does
// not depend on one signature staying valid. The local name hides the inherited send, which would
// not sign.
Task<void> TencentCOSClient::putLargeFile(const UploadSource& localFile, const std::string& key) {
  auto send = [this](Request r) { return request(std::move(r)); };
  co_await runS3StyleMultipartUpload(send, localFile, key, limits().partSize, readS3UploadId, true, "COS");
}

}  // namespace vellari
