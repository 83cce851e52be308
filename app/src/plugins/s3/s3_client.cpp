#include "plugins/s3/s3_client.h"

#include "i18n/strings.h"
#include "plugins/common/multipart_upload.h"
#include "plugins/signing/sign_time.h"
#include "plugins/signing/sigv4.h"
#include "utils/clock.h"
#include "utils/text.h"
#include "utils/utils.h"

#include <stdexcept>

namespace vellari {

namespace {

const std::vector<std::string> kBucketKeys = {"bucket"};
const std::vector<std::string> kRegionKeys = {"region", "signRegion", "signatureRegion"};
const std::vector<std::string> kEndpointKeys = {"endpoint", "baseUrl", "domain", "host"};

// A configuration value under `key` that is present and not null.
const Json* present(const Json& config, const char* key) {
  if (!config.is_object()) return nullptr;
  auto it = config.find(key);
  return it == config.end() || it->is_null() ? nullptr : &*it;
}

void mergePathStyleDefault(const Json& from, Json& into) {
  if (const Json* use = present(from, "usePathStyle")) {
    into["usePathStyle"] = *use;
  } else if (const Json* force = present(from, "forcePathStyle")) {
    into["usePathStyle"] = *force;
  } else {
    into["usePathStyle"] = true;
  }
}

}  // namespace

S3CompatibleClient::S3CompatibleClient(Json config, S3ClientDefaults defaults, S3ProviderHosts hosts,
                                       ObjectUploadLimits limits)
    : ObjectStoreClientBase(limits),
      config_(std::move(config)),
      reader_(ConfigReader::translated(config_, "error_s3_config_keys")),
      defaults_(std::move(defaults)),
      hosts_(std::move(hosts)) {}

S3CompatibleClient::~S3CompatibleClient() = default;

std::string S3CompatibleClient::scheme() const { return reader_.readOptionalString({"scheme", "protocol"}).value_or("https"); }

std::string S3CompatibleClient::bucket() const { return reader_.readRequiredString(kBucketKeys); }

std::string S3CompatibleClient::region() const {
  if (auto region = reader_.readOptionalString(kRegionKeys)) return *region;
  if (defaults_.region && !defaults_.region->empty()) return *defaults_.region;
  std::string message = t()["error_s3_config"].value_or("S3 config missing required fields: region/signRegion/signatureRegion");
  throw ConfigStateError(message);
}

std::string S3CompatibleClient::accessKeyId() const {
  return reader_.readRequiredString({"accessKeyId", "secretId", "keyId", "accessKey"});
}

std::string S3CompatibleClient::accessKeySecret() const {
  return reader_.readRequiredString({"accessKeySecret", "secretKey", "keySecret"});
}

std::optional<std::string> S3CompatibleClient::securityToken() const {
  return reader_.readOptionalString({"securityToken", "sessionToken", "token", "stsToken"});
}

bool S3CompatibleClient::usePathStyle() const {
  return reader_.readFlag({"usePathStyle", "forcePathStyle"}, defaults_.usePathStyle);
}

bool S3CompatibleClient::useCustomDomain() const { return reader_.readFlag({"useCustomDomain", "customDomain"}, false); }

EndpointAddress S3CompatibleClient::endpointUri() const {
  if (auto endpoint = reader_.readOptionalString(kEndpointKeys)) return parseEndpoint(*endpoint, scheme());
  EndpointAddress out;
  out.scheme = toLowerAscii(scheme());
  out.host = defaults_.endpointHost.empty() ? hosts_.amazonRegionalHost(region()) : defaults_.endpointHost;
  return out;
}

std::string S3CompatibleClient::requestHost(const EndpointAddress& endpoint) const {
  if (useCustomDomain() || usePathStyle()) return endpoint.host;
  const std::string prefix = bucket() + ".";
  return endpoint.host.starts_with(prefix) ? endpoint.host : prefix + endpoint.host;
}

std::string S3CompatibleClient::hostHeader() const {
  EndpointAddress endpoint = endpointUri();
  endpoint.host = requestHost(endpoint);
  return endpoint.hostWithPort(true);
}

std::string S3CompatibleClient::requestPath(const std::string& key) const {
  const EndpointAddress endpoint = endpointUri();
  const std::string object = normalizeObjectKey(key);
  const std::string objectPath = object.empty() ? std::string() : "/" + strictEncodePath(object);
  if (usePathStyle()) return endpoint.basePath + "/" + strictUrlEncode(bucket()) + objectPath;
  return endpoint.basePath + (objectPath.empty() ? "/" : objectPath);
}

std::string S3CompatibleClient::buildRequestUri(const std::string& key, const QueryParameters& query) const {
  EndpointAddress endpoint = endpointUri();
  endpoint.host = requestHost(endpoint);
  return endpoint.scheme + "://" + endpoint.hostWithPort(true) + requestPath(key) + buildActualQueryString(query);
}

std::string S3CompatibleClient::buildCanonicalRequest(const HttpHeaders& headers, const std::string& method,
                                                      const std::string& payloadHash, const QueryParameters& query,
                                                      const std::string& canonicalPath) const {
  return signing::buildV4CanonicalRequest(signing::kS3V4Profile, headers, method, payloadHash, normalizeQueryParameters(query),
                                          canonicalPath);
}

std::string S3CompatibleClient::buildAuthorization(const std::string& amzDate, const HttpHeaders& headers,
                                                   const std::string& method, const std::string& payloadHash,
                                                   const QueryParameters& query,
                                                   const std::string& canonicalPath) const {
  signing::V4Credentials credentials{accessKeyId(), accessKeySecret(), region()};
  return signing::buildV4Authorization(signing::kS3V4Profile, credentials, amzDate, headers, method, payloadHash,
                                       normalizeQueryParameters(query), canonicalPath);
}

Task<HttpResponse> S3CompatibleClient::request(Request r) {
  const std::string amzDate = signing::formatAmzDateTime(Clock::now());
  const std::string payloadHash = signing::payloadHashHex(r.data ? ByteView(*r.data) : ByteView());
  // The address first: it needs the bucket, the signature the keys.
  const std::string uri = buildRequestUri(r.key, r.query);
  const std::string path = requestPath(r.key);
  HttpHeaders headers;
  headers.add("host", hostHeader());
  headers.add("x-amz-content-sha256", payloadHash);
  headers.add("x-amz-date", amzDate);
  mergeCallerHeaders(headers, r.headers);
  if (auto token = securityToken()) headers.set("x-amz-security-token", *token);
  const std::string authorization = buildAuthorization(amzDate, headers, r.method, payloadHash, r.query, path);
  headers.add("authorization", authorization);

  HttpResponse response =
      co_await send(r.method, uri, std::move(headers), std::move(r.data), std::move(r.allowedStatusCodes));
  co_return response;
}

Task<std::vector<ListedObject>> S3CompatibleClient::listDir(std::string prefix) {
  prefix = normalizeObjectKey(prefix);
  ListingPageRequest page = [prefix](const std::string& token) { return s3StyleListPage(prefix, token); };
  ListingPageReader reader = readS3ListPage;
  std::vector<ListedObject> out = co_await listAllPages(std::move(page), std::move(reader));
  co_return out;
}

ListingPage readS3ListPage(const std::string& body) {
  Json result = xmlListBucketResult(body);
  ListingPage page;
  page.objects = listedBucketContents(result, true, [](const Json& entry, Json& info) {
    info["storageClass"] = xmlChild(entry, "StorageClass");
  });
  if (!isTrueFlag(xmlChild(result, "IsTruncated"))) return page;
  std::string token = xmlLeafText(result, "NextContinuationToken");
  if (token.empty()) token = xmlLeafText(result, "NextMarker");
  // The token is element text: used as a value, it must be the text itself.
  page.next = decodeXmlText(token);
  return page;
}

Task<HttpResponse> S3CompatibleClient::putBody(std::string key, std::string bytes) {
  Request r;
  r.key = std::move(key);
  r.method = "PUT";
  r.headers.add("content-length", std::to_string(bytes.size()));
  r.data = std::move(bytes);
  HttpResponse response = co_await request(std::move(r));
  co_return response;
}

Task<std::optional<std::string>> S3CompatibleClient::putFileReportingMd5(UploadSource localFile, std::string key) {
  if (localFileSize(localFile) > limits().singleRequestMax) {
    co_await putLargeFile(localFile, key);
    co_return std::nullopt;
  }
  std::string bytes = readLocalFile(localFile);
  HttpResponse response = co_await putBody(std::move(key), std::move(bytes));
  co_return md5OfEtag(response.headers.get("etag").value_or(""));
}

Task<void> S3CompatibleClient::putLargeFile(const UploadSource& localFile, const std::string& key) {
  auto send = [this](Request r) { return request(std::move(r)); };
  co_await runS3StyleMultipartUpload(send, localFile, key, limits().partSize, readS3UploadId, false, "S3");
}

std::string readS3UploadId(const std::string& body) {
  Json root = xmlToMap(body);
  // Element text: the id sent back is the text itself.
  return decodeXmlText(xmlLeafText(root.is_object() && root.contains("InitiateMultipartUploadResult")
                                       ? root["InitiateMultipartUploadResult"]
                                       : Json(),
                                   "UploadId"));
}

Json normalizeGoogleCloudStorageConfig(Json config) {
  Json out = config.is_object() ? config : Json::object();
  mergePathStyleDefault(config, out);
  ConfigReader reader(config, "");
  out["region"] = reader.readOptionalString(kRegionKeys).value_or("auto");
  return out;
}

Json normalizeCloudflareR2Config(Json config, const S3ProviderHosts& hosts) {
  Json out = config.is_object() ? config : Json::object();
  mergePathStyleDefault(config, out);
  Json region = "auto";
  for (const auto& key : kRegionKeys) {
    if (const Json* value = present(config, key.c_str())) {
      region = *value;
      break;
    }
  }
  out["region"] = region;
  ConfigReader reader = ConfigReader::translated(config, "error_r2_config_keys");
  if (!reader.readOptionalString(kEndpointKeys)) {
    out["endpoint"] = reader.readRequiredString({"accountId", "account", "accountID"}) + hosts.cloudflareR2Domain;
  }
  return out;
}

std::unique_ptr<S3CompatibleClient> makeAmazonS3Client(Json config, S3ProviderHosts hosts, ObjectUploadLimits limits) {
  return std::make_unique<S3CompatibleClient>(std::move(config), S3ClientDefaults{}, std::move(hosts), limits);
}

std::unique_ptr<S3CompatibleClient> makeGoogleCloudStorageClient(Json config, S3ProviderHosts hosts,
                                                                 ObjectUploadLimits limits) {
  S3ClientDefaults defaults{hosts.googleCloudStorageHost, true, "auto"};
  return std::make_unique<S3CompatibleClient>(normalizeGoogleCloudStorageConfig(std::move(config)),
                                              std::move(defaults), std::move(hosts), limits);
}

std::unique_ptr<S3CompatibleClient> makeCloudflareR2Client(Json config, S3ProviderHosts hosts,
                                                           ObjectUploadLimits limits) {
  Json normalized = normalizeCloudflareR2Config(std::move(config), hosts);
  S3ClientDefaults defaults{"", true, "auto"};
  return std::make_unique<S3CompatibleClient>(std::move(normalized), std::move(defaults), std::move(hosts), limits);
}

}  // namespace vellari
