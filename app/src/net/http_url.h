// Address helpers of the HTTP client.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vellari {

// RFC 3986 percent-encoding of a query component: unreserved characters stay,
// everything else (blank included) becomes upper-case %XX.
std::string percentEncodeComponent(std::string_view text);

// application/x-www-form-urlencoded: blank as "+", unreserved characters
// kept, the rest as upper-case %XX; pairs joined by "&" in the given order.
std::string formUrlEncode(const std::vector<std::pair<std::string, std::string>>& fields);

// `url` with the parameters appended ("?" or "&" as needed, before any
// fragment), each name and value percent-encoded.
std::string appendQuery(std::string url,
                        const std::vector<std::pair<std::string, std::string>>& query);

// `path` against `base` the way the client resolves request addresses: an
// absolute http(s) address stays; otherwise base and path are joined with one
// "/" between them.
std::string joinBaseUrl(std::string_view base, std::string_view path);

// scheme://host:port/path of an address (port always present, no user info,
// query or fragment); "<invalid address>" when it does not parse. Safe to log.
std::string redactUrl(std::string_view url);

// scheme, lower-case host and port (the scheme's default when absent) of an
// http(s) address; nullopt when it is not one.
struct UrlOrigin {
  std::string scheme;
  std::string host;
  unsigned port = 0;
  bool operator==(const UrlOrigin&) const = default;
};
std::optional<UrlOrigin> urlOrigin(std::string_view url);

// True when the address carries a user-info part (user:password@).
bool urlHasUserInfo(std::string_view url);

// The redirect target `location` resolved against `base`; nullopt when it
// does not parse or is not http(s).
std::optional<std::string> resolveRedirect(std::string_view base, std::string_view location);

}  // namespace vellari
