// The configured endpoint of an object store: a text such as
// "minio.local:9000/s3/" or "https://account.blob.example", parsed once
// per use into the parts the request address and the signature need.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vellari {

struct EndpointAddress {
  // Lower-case, "http" or "https" or whatever the text named.
  std::string scheme;
  // As written in the address (an IPv6 literal keeps its brackets).
  std::string host;
  // Only when the address names a port.
  std::optional<unsigned> port;
  // normalizeBasePath of the address's path: "" or "/a/b".
  std::string basePath;

  // True when the address names a port and it is not the scheme's default
  // (80 for http, 443 for https).
  bool hasNonDefaultPort() const;
  // "host" or "host:port" (the port when the address names one, or only a
  // non-default one).
  std::string hostWithPort(bool onlyNonDefaultPort) const;
};

// `text` with `defaultScheme` and "://" put in front unless it holds "://".
// Throws std::invalid_argument when the result is not an address with a host
// (the text is not repeated in the message).
EndpointAddress parseEndpoint(std::string_view text, std::string_view defaultScheme);

// True for a non-empty text of ASCII letters, digits and "-" only: a name
// that can stand as labels of a provider's own host name ("archive-125",
// "ap-guangzhou") without changing which host is addressed.
bool isHostLabelText(std::string_view text);

}  // namespace vellari
