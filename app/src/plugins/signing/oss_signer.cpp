/*
 * Builds the authorization value in nested steps, the canonicalized resource closing the string to
 * sign and the HMAC covering that string, without adding anything to the request: the caller must
 * send the same method, headers and sub-resources it passed in.
 */
#include "plugins/signing/oss_signer.h"

#include "utils/digest.h"
#include "utils/encoding.h"
#include "utils/text.h"

#include <algorithm>
#include <map>

namespace vellari::signing {

std::string buildOssCanonicalizedResource(std::string_view resource,
                                          const OssSubresources& subresources) {
  std::string out(resource);
  auto sorted = subresources;
  // Sorts a copy, stably, so sub-resources of the same name keep the caller's order. With
  // uploadId=7 and an empty acl the result ends in "?acl&uploadId=7".
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  char separator = '?';
  for (const auto& [name, value] : sorted) {
    out += separator;
    out += name;
    if (!value.empty()) out += '=' + value;
    separator = '&';
  }
  return out;
}

std::string buildOssStringToSign(const HttpHeaders& headers, std::string_view method,
                                 std::string_view resource, const OssSubresources& subresources) {
  std::map<std::string, std::string> h;
  // Lower-casing lets the fixed names below match, and the map's order sorts the x-oss- lines. A
  // name met twice keeps its last value.
  for (const auto& [name, value] : headers) h[toLowerAscii(name)] = std::string(trimAscii(value));
  auto header = [&](const char* name) {
    auto it = h.find(name);
    return it == h.end() ? std::string() : it->second;
  };
  // An absent header still leaves its empty line, so each field keeps its place. x-oss-date, when
  // present, appears here and again among the x-oss- lines.
  std::string out = toUpperAscii(method) + '\n' + header("content-md5") + '\n' +
                    header("content-type") + '\n' +
                    (h.count("x-oss-date") ? header("x-oss-date") : header("date")) + '\n';
  for (const auto& [name, value] : h) {
    if (name.starts_with("x-oss-")) out += name + ':' + value + '\n';
  }
  out += buildOssCanonicalizedResource(resource, subresources);
  return out;
}

std::string buildOssAuthorization(std::string_view accessKeyId, std::string_view accessKeySecret,
                                  const HttpHeaders& headers, std::string_view method,
                                  std::string_view resource, const OssSubresources& subresources) {
  auto toSign = buildOssStringToSign(headers, method, resource, subresources);
  return "OSS " + std::string(accessKeyId) + ':' +
         base64Encode(digest::hmacSha1(accessKeySecret, toSign));
}

}  // namespace vellari::signing
