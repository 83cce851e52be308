// The OSS header signature: "OSS <access key id>:<signature>", the signature
// being the Base64 of HMAC-SHA1 over the method, Content-MD5, Content-Type,
// the date, the x-oss- headers and the canonicalized resource. Pure; no text
// it raises contains a secret.
#pragma once

#include "net/http_types.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vellari::signing {

using OssSubresources = std::vector<std::pair<std::string, std::string>>;

// The resource ("/bucket/key" with the key not encoded, "/bucket/" for the
// bucket itself) followed, when there are sub-resources, by "?" and the
// sub-resources sorted by name, each "name" or "name=value" for a non-empty
// value, joined with "&".
std::string buildOssCanonicalizedResource(std::string_view resource,
                                          const OssSubresources& subresources);

// The date line is x-oss-date when the request carries it, else Date.
std::string buildOssStringToSign(const HttpHeaders& headers, std::string_view method,
                                 std::string_view resource, const OssSubresources& subresources);

std::string buildOssAuthorization(std::string_view accessKeyId, std::string_view accessKeySecret,
                                  const HttpHeaders& headers, std::string_view method,
                                  std::string_view resource, const OssSubresources& subresources);

}  // namespace vellari::signing
