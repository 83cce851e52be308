/*
 * Computes the V4 authorization value from a request's parts, taking the differences between
 * variants from the profile. One header filter feeds both the canonical request and the
 * SignedHeaders list, so the two agree as long as they are given the same headers. The canonical
 * request is hashed into the string to sign, which is then signed with a key derived from the
 * secret and the credential scope. The request itself is not touched: the caller sends the result
 * along with the same headers, query and payload hash.
 */
#include "plugins/signing/sigv4.h"

#include "utils/digest.h"
#include "utils/encoding.h"
#include "utils/text.h"

#include <map>
#include <stdexcept>

namespace vellari::signing {

namespace {

// Expects a name already in lower case, since the comparisons are exact.
bool isSigned(const V4Profile& profile, const std::string& lowerName) {
  return profile.signsEveryHeader || lowerName == "host" || lowerName == "content-type" ||
         lowerName.starts_with(profile.ownHeaderPrefix);
}

// Lower-cased name -> canonical value, sorted by name.
std::map<std::string, std::string> canonicalHeaders(const V4Profile& profile,
                                                    const HttpHeaders& headers) {
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : headers) {
    auto lower = toLowerAscii(name);
    if (isSigned(profile, lower)) out[lower] = collapseWhiteSpace(value);
  }
  return out;
}

bool isAmzDate(std::string_view s) {
  if (s.size() != 16 || s[8] != 'T' || s[15] != 'Z') return false;
  // Index 8 holds the T and 15 the Z; the rest must be digits. Only the shape is checked, so a
  // month of 13 passes.
  for (std::size_t i = 0; i < 15; ++i) {
    if (i != 8 && (s[i] < '0' || s[i] > '9')) return false;
  }
  return true;
}

}  // namespace

std::string payloadHashHex(ByteView body) { return hexEncode(digest::sha256(body)); }

std::string buildV4SignedHeaders(const V4Profile& profile, const HttpHeaders& headers) {
  std::string out;
  for (const auto& [name, value] : canonicalHeaders(profile, headers)) {
    if (!out.empty()) out += ';';
    out += name;
  }
  return out;
}

std::string buildV4CanonicalRequest(const V4Profile& profile, const HttpHeaders& headers,
                                    std::string_view method, std::string_view payloadHash,
                                    const QueryPairs& query, std::string_view canonicalPath) {
  std::string lines;
  std::string names;
  for (const auto& [name, value] : canonicalHeaders(profile, headers)) {
    if (!names.empty()) {
      lines += '\n';
      names += ';';
    }
    lines += name + ':' + value;
    names += name;
  }
  std::string out = toUpperAscii(method);
  out += '\n';
  out += canonicalPath;
  out += '\n';
  out += canonicalQueryString(query);
  out += '\n';
  out += lines;
  // The first break ends the last header line, the second makes the blank line before the signed
  // names.
  out += "\n\n";
  out += names;
  out += '\n';
  out += payloadHash;
  return out;
}

std::string buildV4Authorization(const V4Profile& profile, const V4Credentials& credentials,
                                 std::string_view amzDate, const HttpHeaders& headers,
                                 std::string_view method, std::string_view payloadHash,
                                 const QueryPairs& query, std::string_view canonicalPath) {
  if (!isAmzDate(amzDate)) {
    throw std::invalid_argument("the V4 signing time is not of the form YYYYMMDDTHHMMSSZ");
  }
  // The scope's date is cut from the signing time, so the two cannot differ: 20240102T030405Z
  // gives a scope that begins with "20240102/".
  std::string date(amzDate.substr(0, 8));
  std::string scope = date + '/' + credentials.region + '/' + std::string(profile.service) + '/' +
                      std::string(profile.terminator);
  auto canonical =
      buildV4CanonicalRequest(profile, headers, method, payloadHash, query, canonicalPath);
  std::string toSign = std::string(profile.algorithm) + '\n' + std::string(amzDate) + '\n' + scope +
                       '\n' + hexEncode(digest::sha256(canonical));

  // Each HMAC's output is the key of the next, so the steps must keep the order of the scope:
  // date, region, service, terminator. Within this chain only the final signature is hex-encoded.
  std::string firstKey = std::string(profile.keyPrefix) + credentials.accessKeySecret;
  auto key = digest::hmacSha256(firstKey, date);
  key = digest::hmacSha256(key, credentials.region);
  key = digest::hmacSha256(key, profile.service);
  key = digest::hmacSha256(key, profile.terminator);
  auto signature = hexEncode(digest::hmacSha256(key, toSign));

  return std::string(profile.algorithm) + " Credential=" + credentials.accessKeyId + '/' + scope +
         ", SignedHeaders=" + buildV4SignedHeaders(profile, headers) + ", Signature=" + signature;
}

}  // namespace vellari::signing
