// Remote images for the web application, fetched once and kept on disk under
// <app support>/_cache/image/.
#pragma once

#include "runtime/async.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vellari {

struct CachedWebviewImage {
  std::vector<std::uint8_t> bytes;
  // Starts with "image/".
  std::string contentType;
};

class WebviewImageCacheService {
 public:
  WebviewImageCacheService();
  ~WebviewImageCacheService();
  WebviewImageCacheService(const WebviewImageCacheService&) = delete;
  WebviewImageCacheService& operator=(const WebviewImageCacheService&) = delete;

  // The image that the "_raw_url" query parameter of `requestAddress` names:
  // from the disk cache when it holds a usable copy, else fetched (and
  // stored). Nullopt when the parameter is not an http(s) address, or the
  // image cannot be fetched and no copy is cached. Concurrent requests for
  // one image share one fetch. Fails only when the cache folder cannot be
  // created.
  Task<std::optional<CachedWebviewImage>> resolveUri(std::string requestAddress);

  // The cache key of an image address: SHA-256 of its normalised form, in
  // lower-case hexadecimal.
  static std::string cacheKey(const std::string& imageAddress);
  // The extension ("." and up to 11 letters or digits, lower case) kept on
  // the cache file, or "" when the address's path has none that is safe.
  static std::string safeExtension(const std::string& imageAddress);
  // The type of image bytes: the header's media type when it is an image
  // type, else by the leading bytes and the path, else SVG by content, else
  // "application/octet-stream".
  static std::string contentTypeOf(const std::vector<std::uint8_t>& bytes,
                                   const std::optional<std::string>& header,
                                   const std::string& path);

  // Forgets the cache folder so that the next use looks it up again (tests,
  // which change the application-support directory).
  void resetForTests();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The service of the process, created at its first use.
WebviewImageCacheService& webviewImageCacheService();

}  // namespace vellari
