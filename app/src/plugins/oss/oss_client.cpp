/*
 * Sends object requests to one OSS bucket, each with its own date and signature. Requests made
 * here end in signedRequest, which derives the address, the headers and the signature from the
 * same request before sending it. In-memory bodies reach it through request(), while putFile hands
 * it a file to stream. Listing gives listAllPages a builder for page requests and a reader for
 * page replies. The settings are read once, at construction, and serve every request of the
 * client.
 */
#include "plugins/oss/oss_client.h"

#include "plugins/common/config_reader.h"
#include "plugins/common/endpoint.h"
#include "plugins/signing/oss_signer.h"
#include "plugins/signing/sign_time.h"
#include "utils/clock.h"
#include "utils/text.h"
#include "utils/utils.h"

#include <algorithm>
#include <stdexcept>

namespace vellari {

namespace {

// The query parameters that belong to the signed resource; the others (the
// listing's prefix, max-keys and list-type) are sent but not signed.
bool isSubresource(const std::string& name) {
  // The match is exact, case included. A page request therefore signs its continuation-token but
  // not its prefix. The store computes the same signature on its side, so a parameter it counts as
  // signed must be listed here or the request is refused.
  static const char* const names[] = {"acl", "continuation-token", "delete", "partNumber", "uploadId", "uploads"};
  return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

// A configuration value that must be a text, or `fallback` when absent.
std::string textOf(const Json& config, const char* key, const std::optional<std::string>& fallback) {
  auto it = config.find(key);
  // An explicit null counts as absent, while an empty text counts as present and is returned as it
  // is.
  if (it == config.end() || it->is_null()) {
    if (fallback) return *fallback;
    throw ConfigStateError(std::string("Aliyun OSS config missing required fields: ") + key);
  }
  if (!it->is_string()) throw ConfigStateError(std::string("Aliyun OSS config field is not a text: ") + key);
  return it->get<std::string>();
}

}  // namespace

OssSettings readOssSettings(const Json& config) {
  // No client of an earlier operation stands in for a missing configuration.
  if (!config.is_object() || config.empty()) throw ConfigStateError("Aliyun OSS config is empty");
  OssSettings s;
  // std::nullopt marks a required field and "" an optional one. The fields are read in this order,
  // so the error names the first one that is missing.
  s.accessKeyId = textOf(config, "accessKeyId", std::nullopt);
  s.accessKeySecret = textOf(config, "accessKeySecret", std::nullopt);
  s.securityToken = textOf(config, "securityToken", "");
  s.expiration = textOf(config, "expiration", "");
  s.region = textOf(config, "region", std::nullopt);
  s.bucket = textOf(config, "bucket", std::nullopt);
  // Both become labels of the store's own host name.
  if (!isHostLabelText(s.bucket) || !isHostLabelText(s.region))
    throw ConfigStateError("Aliyun OSS bucket and region may hold only letters, digits and \"-\"");
  return s;
}

std::string ossContentType(const std::string& key) {
  static const std::pair<const char*, const char*> types[] = {
      {"json", "application/json"}, {"txt", "text/plain"}, {"xml", "application/xml"},
      {"html", "text/html"},        {"png", "image/png"},  {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},       {"gif", "image/gif"},  {"pdf", "application/pdf"},
  };
  const std::size_t slash = key.rfind('/');
  const std::size_t dot = key.rfind('.');
  // The dot must come after the last slash, or it belongs to a folder: "a.b/readme" has no
  // extension, while "photos/A.JPG" gives "jpg" and so image/jpeg.
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
    const std::string extension = toLowerAscii(key.substr(dot + 1));
    for (const auto& [name, type] : types)
      if (extension == name) return type;
  }
  return "application/octet-stream";
}

AliOSSClient::AliOSSClient(const Json& config, OssHosts hosts)
    : ObjectStoreClientBase(ObjectUploadLimits{}), settings_(readClientOptions([&] { return readOssSettings(config); })), hosts_(std::move(hosts)) {}

AliOSSClient::~AliOSSClient() = default;

std::string AliOSSClient::buildRequestUri(const OssSettings& settings, const std::string& key,
                                          const QueryParameters& query) const {
  EndpointAddress endpoint = parseEndpoint(hosts_.regionalHost(settings.region), hosts_.scheme);
  return endpoint.scheme + "://" + settings.bucket + "." + endpoint.hostWithPort(true) + "/" +
         strictEncodePath(normalizeObjectKey(key)) + buildActualQueryString(query);
}

Task<HttpResponse> AliOSSClient::request(Request r) {
  HttpBody body;
  if (r.data) body = std::make_shared<const std::string>(std::move(*r.data));
  // A moved-from optional still holds a value, so it is cleared to keep the request from seeming
  // to carry a body.
  r.data.reset();
  HttpResponse response = co_await signedRequest(std::move(r), std::move(body));
  co_return response;
}

Task<HttpResponse> AliOSSClient::signedRequest(Request r, HttpBody body) {
  const OssSettings& settings = settings_;
  const std::string uri = buildRequestUri(settings, r.key, r.query);
  HttpHeaders headers;
  // The caller's headers go in first, so the date and token set below win over any of the same
  // name.
  mergeCallerHeaders(headers, r.headers);
  // Taken anew for each request, because the store refuses a date too far from its own clock.
  headers.set("x-oss-date", signing::formatHttpDate(Clock::now()));
  // Temporary credentials work only together with their token, which must be in place before
  // signing. Long-term keys send no such header at all, not a blank one.
  if (!settings.securityToken.empty()) headers.set("x-oss-security-token", settings.securityToken);
  signing::OssSubresources subresources;
  for (const auto& [name, value] : normalizeQueryParameters(r.query))
    if (isSubresource(name)) subresources.emplace_back(name, value);
  // Unlike the address, the signed resource carries the bucket in its path and the key unencoded,
  // as in "/notes/a/b.txt". The key is normalized the same way in both, so they name the same
  // object.
  const std::string resource = "/" + settings.bucket + "/" + normalizeObjectKey(r.key);
  // The signature covers the x-oss- headers as they stand, so none may be added or changed after
  // this point.
  headers.add("authorization", signing::buildOssAuthorization(settings.accessKeyId, settings.accessKeySecret, headers,
                                                             r.method, resource, subresources));
  HttpResponse response =
      co_await send(r.method, uri, std::move(headers), std::move(body), std::move(r.allowedStatusCodes));
  co_return response;
}

Task<std::vector<ListedObject>> AliOSSClient::listDir(std::string prefix) {
  // Keys are stored without one leading "/", so the prefix loses it too.
  prefix = normalizeObjectKey(prefix);
  // The prefix is captured by value, so the builder can be moved away and called once per page. An
  // empty token asks for the first page and adds no parameter.
  ListingPageRequest page = [prefix](const std::string& token) {
    Request r;
    r.method = "GET";
    r.query = {{"prefix", prefix}, {"max-keys", "1000"}, {"list-type", "2"}};
    if (!token.empty()) r.query.emplace_back("continuation-token", token);
    return r;
  };
  ListingPageReader reader = readOssListPage;
  std::vector<ListedObject> out = co_await listAllPages(std::move(page), std::move(reader));
  co_return out;
}

// A token written as "a&amp;b" in the XML goes back as "a&b". Unless the page is truncated, a
// token in it is ignored and next keeps its default.
ListingPage readOssListPage(const std::string& body) {
  Json result = xmlListBucketResult(body);
  ListingPage page;
  page.objects = listedBucketContents(result, false);
  // Element text: sent back as a value, it must be the text itself.
  if (isTrueFlag(xmlChild(result, "IsTruncated")))
    page.next = decodeXmlText(xmlLeafText(result, "NextContinuationToken"));
  return page;
}

// The length must match the body exactly, so each caller passes the size of what it is about to
// send. With forbid-overwrite "false", a PUT replaces an object already stored under the key.
HttpHeaders AliOSSClient::putHeaders(const std::string& key, std::uint64_t length) const {
  HttpHeaders headers;
  headers.add("content-type", ossContentType(key));
  headers.add("content-length", std::to_string(length));
  headers.add("x-oss-forbid-overwrite", "false");
  headers.add("x-oss-object-acl", "default");
  headers.add("x-oss-storage-class", "Standard");
  return headers;
}

Task<HttpResponse> AliOSSClient::putBody(std::string key, std::string bytes) {
  Request r;
  r.method = "PUT";
  // The headers are made before key and bytes are moved into the request, since both are still
  // read here.
  r.headers = putHeaders(key, bytes.size());
  r.key = std::move(key);
  r.data = std::move(bytes);
  HttpResponse response = co_await request(std::move(r));
  co_return response;
}

Task<void> AliOSSClient::putFile(UploadSource localFile, std::string key) {
  Request r;
  r.method = "PUT";
  r.headers = putHeaders(key, localFileSize(localFile));
  r.key = std::move(key);
  // Nothing in the signature depends on the content, so the file need not be read before it is
  // sent.
  FileBody file;
  file.source = localFile;
  HttpBody body = std::move(file);
  co_await signedRequest(std::move(r), std::move(body));
}

// putFile is overridden without a size check, so this forward cannot loop back, and large files
// get the same single PUT.
Task<void> AliOSSClient::putLargeFile(const UploadSource& localFile, const std::string& key) {
  co_await putFile(localFile, key);
}

}  // namespace vellari
