// The small pure helpers from which the object-store clients build their
// requests: strict percent-encoding, base paths and object keys, the query in
// its sent and its signed form, header values, XML escaping and the body that
// completes a multipart upload.
#pragma once

#include "net/http_types.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vellari {

using Json = nlohmann::ordered_json;

// Query parameters in insertion order; a value is a text, a boolean or null.
using QueryParameters = std::vector<std::pair<std::string, Json>>;

// The UTF-8 bytes of `text` with every byte but A-Z, a-z, 0-9 and "-", ".",
// "_", "~" written as "%" and two upper-case hex digits ("a b/c" gives
// "a%20b%2Fc").
std::string strictUrlEncode(std::string_view text);
// Each "/"-separated segment strictly encoded, the "/" kept.
std::string strictEncodePath(std::string_view path);
// "" and "/" give ""; else a path that begins with "/" and has no trailing
// "/" ("dav/" gives "/dav", "//" gives "").
std::string normalizeBasePath(std::string_view path);
// The key without one leading "/" ("//a" gives "/a").
std::string normalizeObjectKey(std::string_view key);
// The Content-MD5 header value of a body: its MD5 digest in Base64.
std::string contentMd5(std::string_view bytes);
// Every run of blanks, tabs and line breaks replaced by one blank, then
// trimmed.
std::string canonicalHeaderValue(std::string_view value);
// The parameters with text values: null gives "", booleans "true"/"false",
// other values their text form.
std::vector<std::pair<std::string, std::string>> normalizeQueryParameters(const QueryParameters& query);
// "" for no parameters, else "?" and the strictly encoded pairs in the given
// order, a bare key for an empty value ("?uploads", "?b=2&a").
std::string buildActualQueryString(const QueryParameters& query);
// The signing form: strictly encoded pairs sorted by key, then value, each
// written key=value ("uploads=", "a=&b=2").
std::string buildCanonicalQueryString(const QueryParameters& query);
// "&", "<", ">", the double quote and "'" escaped ("&" first).
std::string escapeXml(std::string_view text);

struct UploadedPart {
  int partNumber = 0;
  // As the store returned it, quotes included.
  std::string etag;
};
// The XML body that completes a multipart upload, without blanks between
// elements.
std::string buildCompleteMultipartBody(const std::vector<UploadedPart>& parts);
// null gives [], a list stays, any other value becomes a list of it (an XML
// element that occurs once or many times).
Json ensureList(const Json& value);
// One request of an object-store client, before it is signed: the object
// key (empty: the bucket or container itself), the method, the body, the
// caller's headers and the query.
struct ObjectRequest {
  std::string key;
  std::string method;
  std::optional<std::string> data;
  HttpHeaders headers;
  QueryParameters query;
  // Statuses of 400 or more that come back as a reply instead of failing.
  std::set<int> allowedStatusCodes;
};

// The GET of one page of an S3-style listing (list-type 2, 1000 keys a
// page): the prefix as given, and the continuation token when not empty.
ObjectRequest s3StyleListPage(const std::string& prefix, const std::string& continuationToken);

// Puts the caller's headers over `into`, values trimmed, a caller header
// replacing every earlier one of the same name (names compare ignoring case).
void mergeCallerHeaders(HttpHeaders& into, const HttpHeaders& caller);
// The text of the leaf element `name` of an element that xmlToMap gave, or
// "" when it is missing or not a leaf.
std::string xmlLeafText(const Json& element, const std::string& name);
// The child `name` of an element that xmlToMap gave, or null.
Json xmlChild(const Json& element, const std::string& name);
// The ListBucketResult of an XML listing page (an empty map when the page has
// none); XML that does not parse, or a ListBucketResult that is not a map,
// fails.
Json xmlListBucketResult(const std::string& body);
// A listing's flag (IsTruncated): the boolean true, or a text equal to
// "true" in any case.
bool isTrueFlag(const Json& value);
// A size from a listing: the decimal integer of `text`, 0 when it is not one.
std::int64_t parseListedSize(std::string_view text);

// The Range header's value for `length` (at least 1) bytes from `offset`.
std::string byteRangeHeader(std::uint64_t offset, std::uint64_t length);
// The bytes of that range in a reply to a request that asked for it: a 206's
// body, nothing for a 416 (no byte at that offset), and a 200's whole body
// cut to the range (a server that ignores Range).
std::string rangeOfReply(int statusCode, std::string body, std::uint64_t offset, std::uint64_t length);

// The MD5 (lower-case hex) that an ETag header stands for: its value without
// the quotes when that is 32 hex digits (a single-part upload's ETag at the
// S3-style stores), else nothing.
std::optional<std::string> md5OfEtag(std::string_view etag);

}  // namespace vellari
