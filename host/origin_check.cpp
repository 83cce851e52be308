/*
 * Compares two addresses by scheme, host and port after bringing both into one form: lower case,
 * with the default port filled in.
 */
#include "origin_check.h"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <cctype>

namespace vellari::host {

namespace {

struct Origin {
  std::string scheme, host, port;
};

// On false, out may be partly filled and must not be used.
bool parseOrigin(const std::string& text, Origin& out) {
  auto r = boost::urls::parse_uri(text);
  if (!r || !r->has_authority()) return false;
  // Boost.URL lets "host:1.evil/" through as port 1 and path ".evil/".
  auto path = r->encoded_path();
  if (!path.empty() && path.front() != '/') return false;
  out.scheme = r->scheme();
  std::transform(out.scheme.begin(), out.scheme.end(), out.scheme.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  out.host = r->host();
  std::transform(out.host.begin(), out.host.end(), out.host.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  // An address with a user part before the host is refused outright, even when its host matches.
  if (out.host.empty() || r->has_userinfo()) return false;
  out.port = r->port();
  // Under https, an omitted port and an explicit 443 thus compare equal. Other schemes keep the
  // empty text, which matches only another empty port.
  if (out.port.empty()) {
    if (out.scheme == "http") out.port = "80";
    else if (out.scheme == "https") out.port = "443";
  }
  return true;
}

}  // namespace

bool urlIsOnOrigin(const std::string& url, const std::string& origin) {
  Origin a, b;
  if (!parseOrigin(url, a) || !parseOrigin(origin, b)) return false;
  return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

}  // namespace vellari::host
