#include "plugins/hxs/hxs_client.h"

#include "plugins/common/multipart_upload.h"
#include "plugins/common/request_helpers.h"
#include "plugins/signing/sign_time.h"
#include "plugins/signing/sigv4.h"
#include "utils/clock.h"
#include "utils/digest.h"
#include "utils/encoding.h"
#include "utils/json_text.h"
#include "utils/text.h"

#include <regex>
#include <stdexcept>

namespace vellari {

namespace {

std::string jsonText(const Json& map, const char* key) {
  if (!map.is_object()) return {};
  auto it = map.find(key);
  if (it == map.end() || it->is_null()) return {};
  return it->is_string() ? it->get<std::string>() : it->dump();
}

Json jsonValue(const Json& map, const char* key) {
  if (!map.is_object()) return Json();
  auto it = map.find(key);
  return it == map.end() ? Json() : *it;
}

}  // namespace

std::string defaultHxsRegionalHost(const std::string& region) { return "hxs." + region + ".harbinex.com"; }

std::string readHxsUploadId(const std::string& body) {
  static const std::regex pattern("<UploadId>([^<]+)</UploadId>", std::regex::icase);
  std::smatch match;
  return std::regex_search(body, match, pattern) ? match[1].str() : std::string();
}

HarbinexHXSClient::HarbinexHXSClient(Json config, HxsRegionalHost regionalHost, ObjectUploadLimits limits)
    : ObjectStoreClientBase(limits),
      config_(std::move(config)),
      reader_(ConfigReader::translated(config_, "error_hxs_config_keys")),
      regionalHost_(std::move(regionalHost)) {}

HarbinexHXSClient::~HarbinexHXSClient() = default;

std::string HarbinexHXSClient::scheme() const {
  return reader_.readOptionalString({"scheme", "protocol"}).value_or("https");
}
std::string HarbinexHXSClient::bucket() const { return reader_.readRequiredString({"bucket"}); }
std::string HarbinexHXSClient::region() const { return reader_.readRequiredString({"region"}); }
std::string HarbinexHXSClient::accessKeyId() const {
  return reader_.readRequiredString({"accessKeyId", "secretId", "ak"});
}
std::string HarbinexHXSClient::accessKeySecret() const {
  return reader_.readRequiredString({"accessKeySecret", "secretKey", "sk"});
}
std::optional<std::string> HarbinexHXSClient::securityToken() const {
  return reader_.readOptionalString({"securityToken", "sessionToken", "token", "stsToken"});
}
bool HarbinexHXSClient::useCustomDomain() const {
  return reader_.readFlag({"useCustomDomain", "customDomain"}, false);
}

EndpointAddress HarbinexHXSClient::endpointUri() const {
  if (auto endpoint = reader_.readOptionalString({"endpoint", "baseUrl", "domain", "host"}))
    return parseEndpoint(*endpoint, scheme());
  EndpointAddress out;
  out.scheme = toLowerAscii(scheme());
  out.host = regionalHost_(region());
  return out;
}

std::string HarbinexHXSClient::requestHost(const EndpointAddress& endpoint) const {
  if (useCustomDomain()) return endpoint.host;
  const std::string prefix = bucket() + ".";
  return endpoint.host.starts_with(prefix) ? endpoint.host : prefix + endpoint.host;
}

std::string HarbinexHXSClient::hostHeader() const {
  EndpointAddress endpoint = endpointUri();
  endpoint.host = requestHost(endpoint);
  return endpoint.hostWithPort(true);
}

std::string HarbinexHXSClient::objectPath(const std::string& key) const {
  const std::string object = normalizeObjectKey(key);
  return object.empty() ? "/" : "/" + strictEncodePath(object);
}

std::string HarbinexHXSClient::buildRequestUri(const std::string& key, const QueryParameters& query) const {
  EndpointAddress endpoint = endpointUri();
  endpoint.host = requestHost(endpoint);
  return endpoint.scheme + "://" + endpoint.hostWithPort(true) + endpoint.basePath + objectPath(key) +
         buildActualQueryString(query);
}

Task<HttpResponse> HarbinexHXSClient::request(Request r) {
  const std::string amzDate = signing::formatAmzDateTime(Clock::now());
  const std::string payloadHash = signing::payloadHashHex(r.data ? ByteView(*r.data) : ByteView());
  const std::string uri = buildRequestUri(r.key, r.query);
  HttpHeaders headers;
  headers.add("host", hostHeader());
  headers.add("x-hxs-content-sha256", payloadHash);
  headers.add("x-hxs-date", amzDate);
  mergeCallerHeaders(headers, r.headers);
  if (auto token = securityToken()) headers.set("x-hxs-security-token", *token);
  signing::V4Credentials credentials{accessKeyId(), accessKeySecret(), region()};
  const std::string authorization =
      signing::buildV4Authorization(signing::kHxsV4Profile, credentials, amzDate, headers, r.method, payloadHash,
                                    normalizeQueryParameters(r.query), objectPath(r.key));
  headers.add("authorization", authorization);

  HttpResponse response =
      co_await send(r.method, uri, std::move(headers), std::move(r.data), std::move(r.allowedStatusCodes));
  co_return response;
}

Task<std::vector<ListedObject>> HarbinexHXSClient::listDir(std::string prefix) {
  prefix = normalizeObjectKey(prefix);
  ListingPageRequest page = [prefix](const std::string& token) { return s3StyleListPage(prefix, token); };
  ListingPageReader reader = readHxsListPage;
  std::vector<ListedObject> out = co_await listAllPages(std::move(page), std::move(reader));
  co_return out;
}

ListingPage readHxsListPage(const std::string& body) {
  // Not JSON fails the listing; JSON that is not an object lists nothing.
  Json result = parseJsonText(body);
  if (!result.is_object()) result = Json::object();
  ListingPage page;
  for (const Json& entry : ensureList(jsonValue(result, "Contents"))) {
    if (!entry.is_object()) continue;
    ListedObject object;
    // The channel reads listed keys as XML element text and decodes them;
    // a JSON key is the key itself, so it is handed on in that form.
    object.key = escapeXml(jsonText(entry, "Key"));
    object.info = {{"key", jsonText(entry, "Key")},
                   {"size", parseListedSize(jsonText(entry, "Size"))},
                   {"etag", jsonText(entry, "ETag")},
                   {"lastModified", jsonText(entry, "LastModified")},
                   {"storageClass", jsonValue(entry, "StorageClass")},
                   {"type", jsonValue(entry, "Type")}};
    page.objects.push_back(std::move(object));
  }
  if (isTrueFlag(jsonValue(result, "IsTruncated"))) page.next = jsonText(result, "NextContinuationToken");
  return page;
}

Task<HttpResponse> HarbinexHXSClient::putBody(std::string key, std::string bytes) {
  Request r;
  r.key = std::move(key);
  r.method = "PUT";
  r.headers.add("content-length", std::to_string(bytes.size()));
  r.headers.add("content-md5", contentMd5(bytes));
  r.data = std::move(bytes);
  HttpResponse response = co_await request(std::move(r));
  co_return response;
}

Task<void> HarbinexHXSClient::putLargeFile(const UploadSource& localFile, const std::string& key) {
  auto send = [this](Request r) { return request(std::move(r)); };
  co_await runS3StyleMultipartUpload(send, localFile, key, limits().partSize, readHxsUploadId, true, "HXS");
}

}  // namespace vellari
