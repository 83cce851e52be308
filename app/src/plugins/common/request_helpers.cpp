/*
 * Produces the exact text of paths, queries, headers and XML bodies for storage requests, and
 * reads keys, sizes, ranges and ETags back out of replies. The functions share no state. The query
 * that is sent and the one that is signed both start from normalizeQueryParameters, so their
 * values cannot drift apart. Most of the XML readers answer an absent or differently shaped
 * element with an empty value; xmlListBucketResult is the one that throws on a wrong shape.
 */
#include "plugins/common/request_helpers.h"

#include "plugins/common/config_reader.h"
#include "plugins/signing/canonical.h"
#include "utils/digest.h"
#include "utils/encoding.h"
#include "utils/text.h"
#include "utils/utils.h"

#include <cctype>
#include <charconv>
#include <stdexcept>

namespace vellari {

std::string strictUrlEncode(std::string_view text) { return percentEncode(text); }

// Encodes segment by segment so that the slashes themselves stay unescaped. Empty segments
// survive: `a//b/` keeps both its double and its trailing slash.
std::string strictEncodePath(std::string_view path) {
  std::string out;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = path.find('/', start);
    out += strictUrlEncode(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return out;
    out += '/';
    start = slash + 1;
  }
}

// Gives either "" or a path with a leading and no trailing slash, ready to be put before a key:
// `a/b/` becomes `/a/b`. One slash at most is removed from the end.
std::string normalizeBasePath(std::string_view path) {
  std::string p(path);
  if (p.empty() || p == "/") return "";
  if (p.front() != '/') p.insert(p.begin(), '/');
  if (p.back() == '/') p.pop_back();
  // Needed for `//`, which has just lost one slash and would otherwise come back as `/`.
  return p == "/" ? "" : p;
}

// Removes a single leading slash; `//a` becomes `/a`, since further slashes may belong to the key.
std::string normalizeObjectKey(std::string_view key) {
  if (!key.empty() && key.front() == '/') key.remove_prefix(1);
  return std::string(key);
}

std::string contentMd5(std::string_view bytes) { return base64Encode(digest::md5(bytes)); }

std::string canonicalHeaderValue(std::string_view value) {
  std::string out;
  bool blank = false;
  for (char c : value) {
    if (isAsciiSpace(c)) {
      blank = true;
      continue;
    }
    // A blank is written only when another character follows and something stands before it, which
    // trims both ends and folds runs: two spaces, `a`, a tab, a space and `b` give `a b`.
    if (blank && !out.empty()) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> normalizeQueryParameters(const QueryParameters& query) {
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(query.size());
  // Order and repeated names are kept; a null value becomes the empty text.
  for (const auto& [key, value] : query) out.emplace_back(key, value.is_null() ? std::string() : configValueText(value));
  return out;
}

std::string buildActualQueryString(const QueryParameters& query) {
  std::string out;
  for (const auto& [key, value] : normalizeQueryParameters(query)) {
    out += out.empty() ? '?' : '&';
    out += strictUrlEncode(key);
    // A null and an empty value look alike here: both leave the bare name without `=`.
    if (!value.empty()) out += "=" + strictUrlEncode(value);
  }
  return out;
}

std::string buildCanonicalQueryString(const QueryParameters& query) {
  return signing::canonicalQueryString(normalizeQueryParameters(query));
}

// Works on one input character at a time, so the `&` of an inserted entity is never escaped again.
// ETags usually come with their quotes, and these become `&quot;`.
std::string escapeXml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

// Parts are written in the order given, without sorting, so the caller must supply them in
// ascending order.
std::string buildCompleteMultipartBody(const std::vector<UploadedPart>& parts) {
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><CompleteMultipartUpload>";
  for (const auto& part : parts)
    out += "<Part><PartNumber>" + std::to_string(part.partNumber) + "</PartNumber><ETag>" + escapeXml(part.etag) +
           "</ETag></Part>";
  out += "</CompleteMultipartUpload>";
  return out;
}

// An element that occurs once arrives as a single value and a repeated one as an array; callers
// can loop over the result in both cases.
Json ensureList(const Json& value) {
  if (value.is_null()) return Json::array();
  if (value.is_array()) return value;
  return Json::array({value});
}

ObjectRequest s3StyleListPage(const std::string& prefix, const std::string& continuationToken) {
  ObjectRequest page;
  page.method = "GET";
  page.query = {{"list-type", "2"}, {"prefix", prefix}, {"max-keys", "1000"}};
  if (!continuationToken.empty()) page.query.emplace_back("continuation-token", continuationToken);
  return page;
}

void mergeCallerHeaders(HttpHeaders& into, const HttpHeaders& caller) {
  for (const auto& [name, value] : caller) into.set(name, std::string(trimAscii(value)));
}

// An element that holds children is an object rather than a string, so it reads as empty, just
// like a missing one.
std::string xmlLeafText(const Json& element, const std::string& name) {
  if (!element.is_object()) return {};
  auto it = element.find(name);
  return it != element.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Json xmlChild(const Json& element, const std::string& name) {
  if (!element.is_object()) return Json();
  auto it = element.find(name);
  return it == element.end() ? Json() : *it;
}

Json xmlListBucketResult(const std::string& body) {
  Json result = xmlChild(xmlToMap(body), "ListBucketResult");
  // Without the element the result is an empty object, which listedBucketContents reads as a
  // listing with no entries.
  if (result.is_null()) return Json::object();
  if (!result.is_object()) throw std::runtime_error("the listing is not a ListBucketResult");
  return result;
}

bool isTrueFlag(const Json& value) {
  if (value.is_boolean()) return value.get<bool>();
  return value.is_string() && toLowerAscii(value.get<std::string>()) == "true";
}

std::int64_t parseListedSize(std::string_view text) {
  std::int64_t size = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), size);
  // The whole text must be digits that fit: `12x`, an empty text and an overflowing number all
  // give 0.
  return ec == std::errc() && end == text.data() + text.size() ? size : 0;
}

// Both ends of an HTTP range are inclusive, hence the - 1: offset 10 and length 5 give
// `bytes=10-14`. The length must be at least 1.
std::string byteRangeHeader(std::uint64_t offset, std::uint64_t length) {
  return "bytes=" + std::to_string(offset) + "-" + std::to_string(offset + length - 1);
}

std::string rangeOfReply(int statusCode, std::string body, std::uint64_t offset, std::uint64_t length) {
  if (statusCode == 416) return std::string();
  if (statusCode == 206) return body;
  // Any status other than 206 means the body is the whole object. The check keeps substr from
  // throwing on an offset past the end; substr itself shortens a long range, so offset 10 and
  // length 5 of a 12-byte body give 2 bytes.
  if (offset >= body.size()) return std::string();
  return body.substr(offset, length);
}

std::optional<std::string> md5OfEtag(std::string_view etag) {
  if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') etag = etag.substr(1, etag.size() - 2);
  // An S3-style multipart ETag has a dash and a part count after its 32 digits, so it fails here
  // and is not mistaken for the MD5 of the content.
  if (etag.size() != 32) return std::nullopt;
  std::string out;
  for (char c : etag) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    // Lower case throughout, so the result can be compared as text with a lower-case digest.
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

}  // namespace vellari
