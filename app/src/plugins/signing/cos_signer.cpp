/*
 * Signs a request for COS in two HMAC-SHA1 steps. buildCosAuthorization derives a key from the
 * secret and the validity window, then signs a digest of the HttpString with it. Query and headers
 * both pass through buildCosCanonicalPairs, which yields the signed text and the list of signed
 * names together.
 */
#include "plugins/signing/cos_signer.h"

#include "utils/digest.h"
#include "utils/encoding.h"
#include "utils/text.h"

#include <map>

namespace vellari::signing {

namespace {

std::vector<std::pair<std::string, std::string>> headerPairs(const HttpHeaders& headers) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [name, value] : headers) out.emplace_back(name, std::string(trimAscii(value)));
  return out;
}

}  // namespace

CosCanonicalPairs buildCosCanonicalPairs(
    const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::map<std::string, std::string> sorted;
  for (const auto& [name, value] : pairs) {
    // Encoding precedes the sort, so the order is that of the encoded names. "Host" and "host"
    // share one entry, and the later value stays.
    sorted[percentEncode(toLowerAscii(name))] = percentEncode(value);
  }
  CosCanonicalPairs out;
  for (const auto& [name, value] : sorted) {
    if (!out.keyList.empty()) {
      out.keyList += ';';
      out.joined += '&';
    }
    out.keyList += name;
    out.joined += name + '=' + value;
  }
  return out;
}

std::string buildCosKeyTime(std::chrono::system_clock::time_point start,
                            std::int64_t expiresInSeconds) {
  // Rounds down to whole seconds: a start at 1000.9 s with 600 s of validity gives "1000;1600".
  auto seconds =
      std::chrono::floor<std::chrono::seconds>(start.time_since_epoch()).count();
  return std::to_string(seconds) + ';' + std::to_string(seconds + expiresInSeconds);
}

std::string buildCosHttpString(const HttpHeaders& headers, std::string_view method,
                               const QueryPairs& query, std::string_view signPath) {
  return toLowerAscii(method) + '\n' + std::string(signPath) + '\n' +
         buildCosCanonicalPairs(query).joined + '\n' +
         buildCosCanonicalPairs(headerPairs(headers)).joined + '\n';
}

std::string buildCosAuthorization(const CosCredentials& credentials, const HttpHeaders& headers,
                                  std::string_view method,
                                  std::chrono::system_clock::time_point time,
                                  const QueryPairs& query, std::string_view signPath,
                                  std::int64_t expiresInSeconds) {
  auto keyTime = buildCosKeyTime(time, expiresInSeconds);
  // The hex text, not the raw digest bytes, is the key of the second HMAC below.
  auto signKey = hexEncode(digest::hmacSha1(credentials.secretKey, keyTime));
  auto httpString = buildCosHttpString(headers, method, query, signPath);
  // The closing line break belongs to the signed text.
  auto toSign = "sha1\n" + keyTime + '\n' + hexEncode(digest::sha1(httpString)) + '\n';
  auto signature = hexEncode(digest::hmacSha1(signKey, toSign));
  // The name lists must come from the same pairs as the HttpString, because the store rebuilds the
  // signed text from the names listed here. The window must likewise be the `keyTime` already
  // signed.
  return "q-sign-algorithm=sha1&q-ak=" + credentials.secretId + "&q-sign-time=" + keyTime +
         "&q-key-time=" + keyTime +
         "&q-header-list=" + buildCosCanonicalPairs(headerPairs(headers)).keyList +
         "&q-url-param-list=" + buildCosCanonicalPairs(query).keyList +
         "&q-signature=" + signature;
}

}  // namespace vellari::signing
