#include "plugins/common/endpoint.h"

#include "plugins/common/request_helpers.h"
#include "utils/text.h"

#include <boost/url/parse.hpp>

#include <stdexcept>

namespace vellari {

bool EndpointAddress::hasNonDefaultPort() const {
  if (!port) return false;
  if (scheme == "http") return *port != 80;
  if (scheme == "https") return *port != 443;
  // Other schemes have no default known here, so a port named with them counts as non-default.
  return true;
}

std::string EndpointAddress::hostWithPort(bool onlyNonDefaultPort) const {
  // Both choices are false without a port, so *port is read only when one is set.
  bool withPort = onlyNonDefaultPort ? hasNonDefaultPort() : port.has_value();
  return withPort ? host + ":" + std::to_string(*port) : host;
}

EndpointAddress parseEndpoint(std::string_view text, std::string_view defaultScheme) {
  std::string address(text);
  if (address.find("://") == std::string::npos) address = std::string(defaultScheme) + "://" + address;
  auto parsed = boost::urls::parse_uri(address);
  if (!parsed || parsed->encoded_host().empty()) throw std::invalid_argument("the endpoint is not a valid address");
  EndpointAddress out;
  out.scheme = toLowerAscii(parsed->scheme());
  out.host = std::string(parsed->encoded_host());
  if (parsed->has_port()) {
    // "host:" has a port part without digits; it is refused here rather than read as a number.
    if (parsed->port().empty()) throw std::invalid_argument("the endpoint's port is empty");
    out.port = parsed->port_number();
  }
  out.basePath = normalizeBasePath(parsed->encoded_path());
  return out;
}

bool isHostLabelText(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    // A dot, slash, colon or "@" fails the test, so the text can't add a label, path, port or user
    // part to a host name built from it.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace vellari
