/*
 * Builds and takes apart http(s) addresses as plain strings. The encoding functions and
 * appendQuery share one helper that writes percent-encoded text onto the end of a string.
 * urlOrigin decides what counts as an http(s) address: redactUrl and resolveRedirect both go
 * through it, so an address it turns down is neither printed nor followed. Text that Boost.URL
 * cannot parse comes back as nullopt, false or a fixed text.
 */
#include "net/http_url.h"

#include "utils/encoding.h"
#include "utils/text.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

namespace vellari {
namespace {

void encodeInto(std::string& out, std::string_view text, bool blankAsPlus) {
  out += percentEncode(text, {}, blankAsPlus);
}

}  // namespace

std::string percentEncodeComponent(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  encodeInto(out, text, false);
  return out;
}

std::string formUrlEncode(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    if (!out.empty()) out += '&';
    encodeInto(out, name, true);
    out += '=';
    encodeInto(out, value, true);
  }
  return out;
}

std::string appendQuery(std::string url,
                        const std::vector<std::pair<std::string, std::string>>& query) {
  if (query.empty()) return url;
  std::string fragment;
  // The fragment is cut off first and put back at the end, since parameters written after "#"
  // would belong to it: "/a#x" with k=v gives "/a?k=v#x".
  if (auto hash = url.find('#'); hash != std::string::npos) {
    fragment = url.substr(hash);
    url.resize(hash);
  }
  char sep = url.find('?') == std::string::npos ? '?' : '&';
  // After a trailing "?" or "&" the first pair needs no separator; 0 leaves it out once, then the
  // loop sets "&" for the rest. "/a?" with k=v becomes "/a?k=v".
  if (!url.empty() && (url.back() == '?' || url.back() == '&')) sep = 0;
  for (const auto& [name, value] : query) {
    if (sep) url += sep;
    sep = '&';
    encodeInto(url, name, false);
    url += '=';
    encodeInto(url, value, false);
  }
  return url + fragment;
}

std::string joinBaseUrl(std::string_view base, std::string_view path) {
  auto lowerPath = toLowerAscii(path.substr(0, 8));
  if (lowerPath.starts_with("http://") || lowerPath.starts_with("https://") || base.empty()) {
    return std::string(path);
  }
  if (path.empty()) return std::string(base);
  std::string out(base);
  // back() and front() need text to look at: the returns above have already dealt with an empty
  // base and an empty path.
  bool baseSlash = out.back() == '/';
  bool pathSlash = path.front() == '/';
  if (baseSlash && pathSlash) {
    out.pop_back();
  } else if (!baseSlash && !pathSlash) {
    out += '/';
  }
  out += path;
  return out;
}

std::optional<UrlOrigin> urlOrigin(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return std::nullopt;
  UrlOrigin origin;
  origin.scheme = toLowerAscii(parsed->scheme());
  if (origin.scheme != "http" && origin.scheme != "https") return std::nullopt;
  if (!parsed->has_authority()) return std::nullopt;
  // Decoded before lower-casing, so that "%41.com" and "a.com" give the same host.
  origin.host = toLowerAscii(parsed->encoded_host().decode());
  if (origin.host.empty()) return std::nullopt;
  if (parsed->has_port() && !parsed->port().empty()) {
    origin.port = parsed->port_number();
    // port_number() also gives 0 for digits too large for a port, such as 70000, so both cases end
    // here.
    if (origin.port == 0) return std::nullopt;
  } else {
    origin.port = origin.scheme == "https" ? 443 : 80;
  }
  return origin;
}

std::string redactUrl(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  auto origin = urlOrigin(url);
  if (!parsed || !origin) return "<invalid address>";
  std::string out = origin->scheme + "://";
  out += std::string(parsed->encoded_host());  // IP literals keep their brackets
  out += ":" + std::to_string(origin->port);
  std::string path(parsed->encoded_path());
  out += path.empty() ? "/" : path;
  return out;
}

bool urlHasUserInfo(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  return parsed && parsed->has_userinfo();
}

std::optional<std::string> resolveRedirect(std::string_view base, std::string_view location) {
  auto baseUrl = boost::urls::parse_uri(base);
  auto ref = boost::urls::parse_uri_reference(location);
  if (!baseUrl || !ref) return std::nullopt;
  boost::urls::url dest;
  auto rv = boost::urls::resolve(*baseUrl, *ref, dest);
  if (!rv) return std::nullopt;
  // A fragment belongs to the browser, not to the request.
  dest.remove_fragment();
  std::string out(dest.buffer());
  if (!urlOrigin(out)) return std::nullopt;
  return out;
}

}  // namespace vellari
