/*
 * Turns a store configuration into signed S3 requests. readS3Options resolves aliases and defaults
 * into S3Options, which the client keeps beside its dialect; the methods here only read both.
 * Single PUTs and multipart uploads go through request, which builds the address, hashes the body,
 * signs and sends, so the signing order is kept in one place. The normalise functions rewrite a
 * flavour's configuration before the same reader sees it.
 */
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

// Amazon S3's aliases, which the flavours' normalisations read too.
const S3ConfigKeys kKeys;

// A configuration value under `key` that is present and not null.
const Json* present(const Json& config, const char* key) {
  // A configuration that is no object counts as having no keys, and a null value as absent, so
  // callers move on to the next alias or default.
  if (!config.is_object()) return nullptr;
  auto it = config.find(key);
  return it == config.end() || it->is_null() ? nullptr : &*it;
}

// Always leaves a usePathStyle in `into`, copied unconverted. usePathStyle wins over
// forcePathStyle, but a null one does not: {"usePathStyle": null, "forcePathStyle": false} gives
// false, and neither key gives true.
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

S3Dialect amazonS3Dialect(const S3ProviderHosts& hosts) {
  S3Dialect dialect;
  dialect.regionalHost = hosts.amazonRegionalHost;
  return dialect;
}

S3Options readS3Options(const Json& config, const S3Dialect& dialect, const S3ClientDefaults& defaults) {
  const S3ConfigKeys& keys = dialect.keys;
  const ConfigReader reader = ConfigReader::translated(config, dialect.missingKeysError);
  // A lambda, so a missing region raises only where the region is first needed: at once when the
  // host is derived from it, otherwise after the bucket and the credentials.
  auto region = [&]() -> std::string {
    if (auto configured = reader.readOptionalString(keys.region)) return *configured;
    if (defaults.region && !defaults.region->empty()) return *defaults.region;
    if (dialect.missingRegionError.empty()) throw reader.missing(keys.region);
    // The English text stands in when the strings hold no entry for the dialect's key.
    std::string message = t()[dialect.missingRegionError].value_or(
        "S3 config missing required fields: region/signRegion/signatureRegion");
    throw ConfigStateError(message);
  };
  S3Options o;
  // The address first: a request builds it before it signs.
  const std::string scheme = reader.readOptionalString(keys.scheme).value_or("https");
  if (auto endpoint = reader.readOptionalString(keys.endpoint)) {
    o.endpoint = parseEndpoint(*endpoint, scheme);
  } else {
    o.endpoint.scheme = toLowerAscii(scheme);
    // A flavour's fixed host wins, and then no region is needed yet. Otherwise region "eu-west-1"
    // gives "s3.eu-west-1.amazonaws.com" in Amazon's dialect.
    o.endpoint.host = defaults.endpointHost.empty() ? dialect.regionalHost(region()) : defaults.endpointHost;
  }
  o.useCustomDomain = reader.readFlag(keys.customDomain, false);
  o.usePathStyle = reader.readFlag(keys.pathStyle, defaults.usePathStyle);
  // A custom domain without path style names no bucket.
  if (o.usePathStyle || !o.useCustomDomain) o.bucket = reader.readRequiredString(keys.bucket);
  o.securityToken = reader.readOptionalString(keys.securityToken);
  o.accessKeyId = reader.readRequiredString(keys.accessKeyId);
  o.accessKeySecret = reader.readRequiredString(keys.accessKeySecret);
  // Needed even with a configured endpoint, because the region is part of the signing credentials.
  o.region = region();
  return o;
}

// Both arguments of the delegated call read `hosts`, and their evaluation order is unspecified, so
// neither may move from it.
S3CompatibleClient::S3CompatibleClient(const Json& config, S3ClientDefaults defaults, S3ProviderHosts hosts,
                                       ObjectUploadLimits limits)
    : S3CompatibleClient(readClientOptions([&] { return readS3Options(config, amazonS3Dialect(hosts), defaults); }),
                         amazonS3Dialect(hosts), limits) {}

S3CompatibleClient::S3CompatibleClient(S3Options options, S3Dialect dialect, ObjectUploadLimits limits)
    : ObjectStoreClientBase(limits), options_(std::move(options)), dialect_(std::move(dialect)) {}

S3CompatibleClient::~S3CompatibleClient() = default;

// Puts the bucket in front of the host unless path style or a custom domain is set. Bucket
// "photos" on "s3.eu-west-1.amazonaws.com" gives "photos.s3.eu-west-1.amazonaws.com"; an endpoint
// that already starts with "photos." stays as it is.
std::string S3CompatibleClient::requestHost() const {
  const std::string& host = options_.endpoint.host;
  if (options_.useCustomDomain || options_.usePathStyle) return host;
  const std::string prefix = options_.bucket + ".";
  return host.starts_with(prefix) ? host : prefix + host;
}

// Changes the host in a copy of the endpoint, so the port is kept. request signs this value as
// "host" and buildRequestUri puts it in the address, so the two agree.
std::string S3CompatibleClient::hostHeader() const {
  EndpointAddress endpoint = options_.endpoint;
  endpoint.host = requestHost();
  return endpoint.hostWithPort(true);
}

// For bucket "photos" and key "a.txt" the path is "/photos/a.txt" in path style and "/a.txt"
// otherwise. An empty key gives "/photos" or "/", never an empty path.
std::string S3CompatibleClient::pathBelowEndpoint(const std::string& key) const {
  const std::string object = normalizeObjectKey(key);
  const std::string objectPath = object.empty() ? std::string() : "/" + strictEncodePath(object);
  if (options_.usePathStyle) return "/" + strictUrlEncode(options_.bucket) + objectPath;
  return objectPath.empty() ? "/" : objectPath;
}

std::string S3CompatibleClient::requestPath(const std::string& key) const {
  return options_.endpoint.basePath + pathBelowEndpoint(key);
}

std::string S3CompatibleClient::signedPath(const std::string& key) const {
  return dialect_.signsBasePath ? requestPath(key) : pathBelowEndpoint(key);
}

// Adds no separator before the query, so buildActualQueryString has to bring its own "?".
std::string S3CompatibleClient::buildRequestUri(const std::string& key, const QueryParameters& query) const {
  return options_.endpoint.scheme + "://" + hostHeader() + requestPath(key) + buildActualQueryString(query);
}

// Normalises the query just as buildAuthorization does, so equal arguments describe the same
// request. buildAuthorization does not call this method; a change to the inputs of one belongs in
// both.
std::string S3CompatibleClient::buildCanonicalRequest(const HttpHeaders& headers, const std::string& method,
                                                      const std::string& payloadHash, const QueryParameters& query,
                                                      const std::string& canonicalPath) const {
  return signing::buildV4CanonicalRequest(dialect_.profile, headers, method, payloadHash,
                                          normalizeQueryParameters(query), canonicalPath);
}

std::string S3CompatibleClient::buildAuthorization(const std::string& amzDate, const HttpHeaders& headers,
                                                   const std::string& method, const std::string& payloadHash,
                                                   const QueryParameters& query,
                                                   const std::string& canonicalPath) const {
  signing::V4Credentials credentials{options_.accessKeyId, options_.accessKeySecret, options_.region};
  return signing::buildV4Authorization(dialect_.profile, credentials, amzDate, headers, method, payloadHash,
                                       normalizeQueryParameters(query), canonicalPath);
}

Task<HttpResponse> S3CompatibleClient::request(Request r) {
  // Read once: the date header and the signature must carry the same time stamp.
  const std::string amzDate = signing::formatAmzDateTime(Clock::now());
  // A request without a body is hashed as zero bytes, so it has a payload hash too.
  const std::string payloadHash = signing::payloadHashHex(r.data ? ByteView(*r.data) : ByteView());
  const std::string uri = buildRequestUri(r.key, r.query);
  const std::string own(dialect_.profile.ownHeaderPrefix);
  HttpHeaders headers;
  headers.add("host", hostHeader());
  headers.add(own + "content-sha256", payloadHash);
  headers.add(own + "date", amzDate);
  mergeCallerHeaders(headers, r.headers);
  // Set before buildAuthorization runs, because the signature is computed from the headers as they
  // stand at that point.
  if (options_.securityToken) headers.set(own + "security-token", *options_.securityToken);
  const std::string authorization =
      buildAuthorization(amzDate, headers, r.method, payloadHash, r.query, signedPath(r.key));
  // Added last, since the signature cannot cover the header that carries it.
  headers.add("authorization", authorization);

  // The moves wait until here because the hash, the address and the signature above all read from
  // the request.
  HttpResponse response =
      co_await send(r.method, uri, std::move(headers), std::move(r.data), std::move(r.allowedStatusCodes));
  co_return response;
}

Task<std::vector<ListedObject>> S3CompatibleClient::listDir(std::string prefix) {
  prefix = normalizeObjectKey(prefix);
  // Captures the prefix by value, so the function does not depend on this coroutine's local
  // variable when it is moved into listAllPages.
  ListingPageRequest page = [prefix](const std::string& token) { return s3StyleListPage(prefix, token); };
  // A copy, so that the move below leaves the dialect's own reader in place for the next listing.
  ListingPageReader reader = dialect_.readListPage;
  std::vector<ListedObject> out = co_await listAllPages(std::move(page), std::move(reader));
  co_return out;
}

ListingPage readS3ListPage(const std::string& body) {
  Json result = xmlListBucketResult(body);
  ListingPage page;
  page.objects = listedBucketContents(result, true, [](const Json& entry, Json& info) {
    info["storageClass"] = xmlChild(entry, "StorageClass");
  });
  // Without a true IsTruncated the page returns with `next` untouched, even if the reply holds a
  // token.
  if (!isTrueFlag(xmlChild(result, "IsTruncated"))) return page;
  // The ListObjectsV2 token is tried first, then the older listing's marker. Decoding turns a text
  // such as "a&amp;b" into "a&b".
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
  // The length and the MD5 are taken before the bytes are moved into the request.
  r.headers.add("content-length", std::to_string(bytes.size()));
  if (dialect_.contentMd5OnWrites) r.headers.add("content-md5", contentMd5(bytes));
  r.data = std::move(bytes);
  HttpResponse response = co_await request(std::move(r));
  co_return response;
}

Task<std::optional<std::string>> S3CompatibleClient::putFileReportingMd5(UploadSource localFile, std::string key) {
  // A file of exactly singleRequestMax bytes still goes in one PUT. The multipart branch returns
  // nothing, as a multipart ETag is not the MD5 of the whole object.
  if (localFileSize(localFile) > limits().singleRequestMax) {
    co_await putLargeFile(localFile, key);
    co_return std::nullopt;
  }
  // Holds the whole file in memory, which the size check above bounds.
  std::string bytes = readLocalFile(localFile);
  HttpResponse response = co_await putBody(std::move(key), std::move(bytes));
  if (!dialect_.reportsEtagMd5) co_return std::nullopt;
  co_return md5OfEtag(response.headers.get("etag").value_or(""));
}

// `localFile` and `key` are references, so the caller must keep them alive until the task ends;
// putFileReportingMd5 does so by awaiting it with its own parameters. The lambda holds `this`, so
// the client must outlive the upload as well. Each request it sends is signed by request.
Task<void> S3CompatibleClient::putLargeFile(const UploadSource& localFile, const std::string& key) {
  auto send = [this](Request r) { return request(std::move(r)); };
  co_await runS3StyleMultipartUpload(send, localFile, key, limits().partSize, dialect_.readUploadId,
                                     dialect_.contentMd5OnWrites, dialect_.storeName);
}

// The root is checked before it is indexed, so a reply with another root element, such as an S3
// Error document, is looked up in a null Json instead.
std::string readS3UploadId(const std::string& body) {
  Json root = xmlToMap(body);
  // Element text: the id sent back is the text itself.
  return decodeXmlText(xmlLeafText(root.is_object() && root.contains("InitiateMultipartUploadResult")
                                       ? root["InitiateMultipartUploadResult"]
                                       : Json(),
                                   "UploadId"));
}

Json normalizeGoogleCloudStorageConfig(const Json& config) {
  // Starts from an empty object when the configuration is none, so the keys below can be written.
  Json out = config.is_object() ? config : Json::object();
  mergePathStyleDefault(config, out);
  ConfigReader reader(config, "");
  // Folds the aliases into "region", the first one readS3Options tries: {"signRegion": "eu"} gains
  // "region": "eu".
  out["region"] = reader.readOptionalString(kKeys.region).value_or("auto");
  return out;
}

Json normalizeCloudflareR2Config(const Json& config, const S3ProviderHosts& hosts) {
  Json out = config.is_object() ? config : Json::object();
  mergePathStyleDefault(config, out);
  Json region = "auto";
  // Copies the first alias that is not null as raw Json, so a value that is no string is left for
  // readS3Options to judge.
  for (const auto& key : kKeys.region) {
    if (const Json* value = present(config, key.c_str())) {
      region = *value;
      break;
    }
  }
  out["region"] = region;
  ConfigReader reader = ConfigReader::translated(config, "error_r2_config_keys");
  if (!reader.readOptionalString(kKeys.endpoint)) {
    // Account "abc123" gives the endpoint "abc123.r2.cloudflarestorage.com". It has no scheme, so
    // readS3Options passes the configured one, or "https", along with it.
    out["endpoint"] = reader.readRequiredString({"accountId", "account", "accountID"}) + hosts.cloudflareR2Domain;
  }
  return out;
}

std::unique_ptr<S3CompatibleClient> makeAmazonS3Client(const Json& config, S3ProviderHosts hosts,
                                                       ObjectUploadLimits limits) {
  return std::make_unique<S3CompatibleClient>(config, S3ClientDefaults{}, std::move(hosts), limits);
}

std::unique_ptr<S3CompatibleClient> makeGoogleCloudStorageClient(const Json& config, S3ProviderHosts hosts,
                                                                 ObjectUploadLimits limits) {
  // Copies the host out of `hosts` before the call below moves from it.
  S3ClientDefaults defaults{hosts.googleCloudStorageHost, true, "auto"};
  return std::make_unique<S3CompatibleClient>(normalizeGoogleCloudStorageConfig(config), std::move(defaults),
                                              std::move(hosts), limits);
}

std::unique_ptr<S3CompatibleClient> makeCloudflareR2Client(const Json& config, S3ProviderHosts hosts,
                                                           ObjectUploadLimits limits) {
  // No host default is needed, because the normalised configuration already carries an endpoint.
  S3ClientDefaults defaults{"", true, "auto"};
  // std::move is only a cast here: make_unique takes `hosts` by reference, and the constructor
  // moves from it after normalizeCloudflareR2Config has read it.
  return std::make_unique<S3CompatibleClient>(normalizeCloudflareR2Config(config, hosts), std::move(defaults),
                                              std::move(hosts), limits);
}

}  // namespace vellari
