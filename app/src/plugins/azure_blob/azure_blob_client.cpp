/*
 * Turns object operations into signed Blob service requests. Each operation fills a Request and
 * hands it to request(), which builds the address, adds the dated headers, signs and sends. A
 * listing leaves the paging to listAllPages and supplies only the request for a page and the
 * reader of its reply. A large file goes up as separate blocks whose ids are collected in order,
 * and it becomes a blob only with the block list sent at the end.
 */
#include "plugins/azure_blob/azure_blob_client.h"

#include "plugins/signing/azure_shared_key.h"
#include "plugins/signing/sign_time.h"
#include "utils/clock.h"
#include "utils/encoding.h"
#include "utils/text.h"
#include "utils/utils.h"

#include <cstdio>

namespace vellari {

std::string azureBlockId(int partNumber) {
  char digits[16];
  // The service wants block ids of equal length within one blob, and the zero padding gives that:
  // parts 7 and 12 become "00000007" and "00000012", and both encode to 12 Base64 characters.
  std::snprintf(digits, sizeof digits, "%08d", partNumber);
  return base64Encode(std::string_view(digits));
}

namespace {

// The service's aliases.
const std::vector<std::string> kSchemeKeys = {"scheme", "protocol"};
const std::vector<std::string> kEndpointKeys = {"endpoint", "baseUrl", "domain", "host"};
const std::vector<std::string> kAccountNameKeys = {"accountName", "account", "storageAccount"};
const std::vector<std::string> kAccountKeyKeys = {"accountKey", "accessKeySecret", "secretKey", "key"};
const std::vector<std::string> kContainerKeys = {"container", "bucket"};
const std::vector<std::string> kApiVersionKeys = {"apiVersion", "version"};

}  // namespace

AzureBlobOptions readAzureBlobOptions(const Json& config, const std::string& publicDomain) {
  const ConfigReader reader = ConfigReader::translated(config, "error_azure_config_keys");
  AzureBlobOptions o;
  // The address first: without an endpoint it needs the account name.
  const std::string scheme = reader.readOptionalString(kSchemeKeys).value_or("https");
  if (auto endpoint = reader.readOptionalString(kEndpointKeys)) {
    o.endpoint = parseEndpoint(*endpoint, scheme);
  } else {
    o.endpoint.scheme = toLowerAscii(scheme);
    // Account "demo" with the default domain gives the host "demo.blob.core.windows.net".
    o.endpoint.host = reader.readRequiredString(kAccountNameKeys) + publicDomain;
  }
  o.container = reader.readRequiredString(kContainerKeys);
  o.apiVersion = reader.readOptionalString(kApiVersionKeys).value_or("2023-11-03");
  o.accountName = reader.readRequiredString(kAccountNameKeys);
  o.accountKey = reader.readRequiredString(kAccountKeyKeys);
  return o;
}

// The options are read in the initialiser list, so a configuration that fails its checks stops the
// construction and no client with half-read settings comes to exist.
AzureBlobStorageClient::AzureBlobStorageClient(const Json& config, const std::string& publicDomain,
                                               ObjectUploadLimits limits)
    // The service refuses the delete of a missing blob with 404; a delete
    // that finds nothing to delete has done its work.
    : ObjectStoreClientBase(limits, {404}), options_(readClientOptions([&] { return readAzureBlobOptions(config, publicDomain); })) {}

AzureBlobStorageClient::~AzureBlobStorageClient() = default;

// The address and the signed host header both take their host from here, so the two cannot differ.
std::string AzureBlobStorageClient::hostHeader() const { return options_.endpoint.hostWithPort(false); }

// The address and the signature both use this path, so the key is normalised and encoded in one
// place; a second way of encoding it would sign a path other than the one sent. With an empty
// basePath, container "docs" and key "/a.txt" give "/docs/a.txt".
std::string AzureBlobStorageClient::requestPath(const std::string& key) const {
  const std::string object = normalizeObjectKey(key);
  return options_.endpoint.basePath + "/" + strictUrlEncode(options_.container) +
         (object.empty() ? std::string() : "/" + strictEncodePath(object));
}

std::string AzureBlobStorageClient::buildRequestUri(const std::string& key, const QueryParameters& query) const {
  return options_.endpoint.scheme + "://" + hostHeader() + requestPath(key) + buildActualQueryString(query);
}

Task<HttpResponse> AzureBlobStorageClient::request(Request r) {
  const std::string uri = buildRequestUri(r.key, r.query);
  const std::string path = requestPath(r.key);
  HttpHeaders headers;
  headers.add("host", hostHeader());
  headers.add("x-ms-date", signing::formatHttpDate(Clock::now()));
  headers.add("x-ms-version", options_.apiVersion);
  // The signature is computed over lowercase names and values without outer blanks, so the headers
  // are brought to that form before they are signed and sent.
  for (const auto& [name, value] : r.headers) headers.set(toLowerAscii(name), std::string(trimAscii(value)));
  // All other headers must be in place by now, because the Shared Key signature covers the x-ms-
  // headers and the content length; one added later would not be covered. The authorization header
  // itself therefore comes last.
  const std::string authorization = signing::buildAzureAuthorization(
      options_.accountName, options_.accountKey, headers, r.method, normalizeQueryParameters(r.query), path);
  headers.add("authorization", authorization);

  HttpResponse response =
      co_await send(r.method, uri, std::move(headers), std::move(r.data), std::move(r.allowedStatusCodes));
  co_return response;
}

Task<std::vector<ListedObject>> AzureBlobStorageClient::listDir(std::string prefix) {
  prefix = normalizeObjectKey(prefix);
  ListingPageRequest page = [prefix](const std::string& marker) {
    Request r;
    r.method = "GET";
    // The key stays empty, so the path ends at the container, and these two parameters ask for its
    // listing.
    r.query = {{"restype", "container"}, {"comp", "list"}};
    // A bare "prefix" fails the service's signature check; an empty prefix
    // is the same listing without the parameter.
    if (!prefix.empty()) r.query.emplace_back("prefix", prefix);
    r.query.emplace_back("maxresults", "5000");
    // The marker is the NextMarker text of the page before; without one the listing starts at the
    // beginning.
    if (!marker.empty()) r.query.emplace_back("marker", marker);
    return r;
  };
  ListingPageReader reader = readAzureListPage;
  std::vector<ListedObject> out = co_await listAllPages(std::move(page), std::move(reader));
  co_return out;
}

ListingPage readAzureListPage(const std::string& body) {
  Json results = xmlChild(xmlToMap(body), "EnumerationResults");
  ListingPage page;
  // One blob and many blobs take the same loop by way of ensureList, and an entry that is not a
  // map is skipped.
  for (const Json& blob : ensureList(xmlChild(xmlChild(results, "Blobs"), "Blob"))) {
    if (!blob.is_object()) continue;
    const Json properties = xmlChild(blob, "Properties");
    ListedObject object;
    const std::string listedName = xmlLeafText(blob, "Name");
    // Both forms of the name are kept: object.key holds the decoded text, while "key" in info
    // holds the text as listed.
    object.key = decodeXmlText(listedName);
    std::string etag = xmlLeafText(properties, "Etag");
    // The element is looked up under a second spelling when the first gives no text.
    if (etag.empty()) etag = xmlLeafText(properties, "ETag");
    object.info = {{"key", listedName},
                   {"size", parseListedSize(xmlLeafText(properties, "Content-Length"))},
                   {"etag", etag},
                   {"lastModified", xmlLeafText(properties, "Last-Modified")}};
    page.objects.push_back(std::move(object));
  }
  // Element text: the marker sent back is the text itself.
  page.next = decodeXmlText(xmlLeafText(results, "NextMarker"));
  return page;
}

Task<HttpResponse> AzureBlobStorageClient::putBody(std::string key, std::string bytes) {
  Request r;
  r.key = std::move(key);
  r.method = "PUT";
  // The length is taken before the bytes move into r.data below.
  r.headers.add("content-length", std::to_string(bytes.size()));
  r.headers.add("x-ms-blob-type", "BlockBlob");
  r.data = std::move(bytes);
  HttpResponse response = co_await request(std::move(r));
  co_return response;
}

// Both parameters are references used across suspensions, so the caller must keep them alive until
// the task has ended.
Task<void> AzureBlobStorageClient::putLargeFile(const UploadSource& localFile, const std::string& key) {
  std::vector<std::string> ids;
  FileChunkCallback upload = [&](std::uint64_t, int partNumber, std::string bytes) -> Task<void> {
    std::string id = azureBlockId(partNumber);
    Request block;
    block.key = key;
    block.method = "PUT";
    block.query = {{"comp", "block"}, {"blockid", id}};
    block.headers.add("content-length", std::to_string(bytes.size()));
    block.data = std::move(bytes);
    co_await request(std::move(block));
    // An id joins the list only after its block was accepted. A refused block throws out of
    // request() first, so the block list is then never sent.
    ids.push_back(std::move(id));
  };
  // With a partSize of 4, a file of 10 bytes would go up as blocks of 4, 4 and 2 bytes.
  co_await forEachFileChunk(localFile, upload, limits().partSize);
  std::string body = "<?xml version=\"1.0\" encoding=\"utf-8\"?><BlockList>";
  // The order of this list decides the order of the bytes in the blob, so it must stay the order
  // in which the chunks were read. "Latest" selects the most recently uploaded block under each
  // id.
  for (const auto& id : ids) body += "<Latest>" + id + "</Latest>";
  body += "</BlockList>";
  Request list;
  list.key = key;
  list.method = "PUT";
  list.query = {{"comp", "blocklist"}};
  list.headers.add("content-length", std::to_string(body.size()));
  list.data = std::move(body);
  co_await request(std::move(list));
}

}  // namespace vellari
