/*
 * Adapts the shared S3-compatible client to the HXS store through a dialect: signing profile,
 * configuration key names, host rule and two reply readers. makeHarbinexHxsClient reads the
 * options by that dialect and hands both to the client. Listings are parsed as JSON, while the
 * upload id is picked out of XML text.
 */
#include "plugins/hxs/hxs_client.h"

#include "plugins/common/request_helpers.h"
#include "plugins/signing/sigv4.h"
#include "utils/json_text.h"

#include <regex>

namespace vellari {

namespace {

// Gives text for any JSON type: a size of 42 becomes "42", while a missing or null value becomes
// an empty string.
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
  // Needs at least one character between the tags, so an empty element gives the same empty result
  // as a missing one. Tag case is ignored.
  static const std::regex pattern("<UploadId>([^<]+)</UploadId>", std::regex::icase);
  std::smatch match;
  return std::regex_search(body, match, pattern) ? match[1].str() : std::string();
}

S3Dialect harbinexHxsDialect(HxsRegionalHost regionalHost) {
  S3Dialect d;
  d.profile = signing::kHxsV4Profile;
  d.signsBasePath = false;
  d.contentMd5OnWrites = true;
  d.reportsEtagMd5 = false;
  d.readListPage = readHxsListPage;
  d.readUploadId = readHxsUploadId;
  d.storeName = "HXS";
  d.missingKeysError = "error_hxs_config_keys";
  d.missingRegionError.clear();
  d.regionalHost = std::move(regionalHost);
  d.keys.region = {"region"};
  d.keys.accessKeyId = {"accessKeyId", "secretId", "ak"};
  d.keys.accessKeySecret = {"accessKeySecret", "secretKey", "sk"};
  d.keys.pathStyle.clear();
  return d;
}

std::unique_ptr<S3CompatibleClient> makeHarbinexHxsClient(const Json& config, HxsRegionalHost regionalHost,
                                                          ObjectUploadLimits limits) {
  // The options are read through a reference to this dialect, so it may be moved into the client
  // only afterwards.
  S3Dialect dialect = harbinexHxsDialect(std::move(regionalHost));
  S3Options options = readClientOptions([&] { return readS3Options(config, dialect); });
  return std::make_unique<S3CompatibleClient>(std::move(options), std::move(dialect), limits);
}

ListingPage readHxsListPage(const std::string& body) {
  // Not JSON fails the listing; JSON that is not an object lists nothing.
  Json result = parseJsonText(body);
  if (!result.is_object()) result = Json::object();
  ListingPage page;
  for (const Json& entry : ensureList(jsonValue(result, "Contents"))) {
    if (!entry.is_object()) continue;
    ListedObject object;
    object.key = jsonText(entry, "Key");
    object.info = {{"key", object.key},
                   {"size", parseListedSize(jsonText(entry, "Size"))},
                   {"etag", jsonText(entry, "ETag")},
                   {"lastModified", jsonText(entry, "LastModified")},
                   {"storageClass", jsonValue(entry, "StorageClass")},
                   {"type", jsonValue(entry, "Type")}};
    page.objects.push_back(std::move(object));
  }
  // The token is taken only from a truncated page; otherwise next keeps its initial value, even if
  // the reply carries a token.
  if (isTrueFlag(jsonValue(result, "IsTruncated"))) page.next = jsonText(result, "NextContinuationToken");
  return page;
}

}  // namespace vellari
