/*
 * Builds the Shared Key authorization value for one request. buildAzureAuthorization decodes the
 * account key, has buildAzureStringToSign lay out the method, headers and resource as text, and
 * signs that text with HMAC-SHA256.
 */
#include "plugins/signing/azure_shared_key.h"

#include "utils/digest.h"
#include "utils/encoding.h"
#include "utils/text.h"

#include <algorithm>
#include <map>
#include <stdexcept>
#include <vector>

namespace vellari::signing {

std::string buildAzureStringToSign(const HttpHeaders& headers, std::string_view method,
                                   const QueryPairs& query, std::string_view requestPath,
                                   std::string_view accountName) {
  // The map gives the x-ms- lines below their sorted order and the lookups their lower-case names.
  // Of two headers whose names differ only in case, the later one wins.
  std::map<std::string, std::string> h;
  for (const auto& [name, value] : headers) h[toLowerAscii(name)] = std::string(trimAscii(value));
  auto header = [&](const char* name) {
    auto it = h.find(name);
    return it == h.end() ? std::string() : it->second;
  };
  auto length = header("content-length");
  if (length == "0") length.clear();

  std::string out = toUpperAscii(method);
  // The service tells these values apart by position alone, so an absent header still takes an
  // empty line and the order must not change.
  for (const std::string& line :
       {header("content-encoding"), header("content-language"), length, header("content-md5"),
        header("content-type"), std::string(), header("if-modified-since"), header("if-match"),
        header("if-none-match"), header("if-unmodified-since"), header("range")}) {
    out += '\n';
    out += line;
  }
  for (const auto& [name, value] : h) {
    if (name.starts_with("x-ms-")) out += '\n' + name + ':' + collapseWhiteSpace(value);
  }

  // Account "acct" and path "/c/a.txt" give "/acct/c/a.txt".
  out += "\n/";
  out += accountName;
  out += requestPath;
  // Values of one name are gathered, sorted and joined: comp=list, include=b, include=a become the
  // lines "comp:list" and "include:a,b".
  std::map<std::string, std::vector<std::string>> params;
  for (auto& [name, value] : query) {
    params[toLowerAscii(name)].push_back(value);
  }
  for (auto& [name, values] : params) {
    std::sort(values.begin(), values.end());
    out += '\n' + name + ':';
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i) out += ',';
      out += values[i];
    }
  }
  return out;
}

std::string buildAzureAuthorization(std::string_view accountName, std::string_view accountKey,
                                    const HttpHeaders& headers, std::string_view method,
                                    const QueryPairs& query, std::string_view requestPath) {
  auto key = base64Decode(accountKey);
  if (!key) throw std::invalid_argument("the Azure account key is not standard Base64");
  auto toSign = buildAzureStringToSign(headers, method, query, requestPath, accountName);
  return "SharedKey " + std::string(accountName) + ':' +
         base64Encode(digest::hmacSha256(*key, toSign));
}

}  // namespace vellari::signing
