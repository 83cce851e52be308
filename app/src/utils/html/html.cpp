/*
 * Gathers a web page's title, description, preview image and icon from its HTML. parseHtmlInfo
 * downloads the page and hands the body to readHtmlTdkInfo, which queries the parsed document and
 * resolves the icon against the page's address. A failed download gives nullopt, whereas a page
 * that lacks the tags still gives a result with empty or absent fields.
 */
#include "utils/html/html.h"

#include "net/http_client.h"
#include "utils/html/selector.h"
#include "utils/log.h"
#include "utils/text.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <chrono>

namespace vellari {

namespace {

// Only the first matching element counts. A missing element or attribute gives nullopt, but a
// blank value gives an empty string, so callers that need text must test for both.
std::optional<std::string> trimmedAttribute(const HtmlDocument& doc, const char* selector,
                                            const char* attribute) {
  auto element = doc.first(selector);
  if (!element) return std::nullopt;
  auto value = element->attribute(attribute);
  if (!value) return std::nullopt;
  return std::string(trimAscii(*value));
}

}  // namespace

Json HtmlTdkInfo::toMap() const {
  return Json{{"title", title},
              {"description", description},
              {"image", image ? Json(*image) : Json(nullptr)},
              {"icon", icon ? Json(*icon) : Json(nullptr)}};
}

// Falls back to `href` unchanged when either address cannot be parsed or resolved.
std::string absoluteIconUrl(const std::string& href, const std::string& pageUrl) {
  auto startsWith = [&](std::string_view p) { return href.compare(0, p.size(), p) == 0; };
  if (startsWith("http://") || startsWith("https://")) return href;
  try {
    auto page = boost::urls::parse_uri(pageUrl);
    if (!page) return href;
    std::string scheme(page->scheme());
    std::string host(page->host());
    if (startsWith("//")) return scheme + ":" + href;
    if (startsWith("/")) return scheme + "://" + host + href;
    auto ref = boost::urls::parse_uri_reference(href);
    if (!ref) return href;
    boost::urls::url resolved;
    if (!boost::urls::resolve(*page, *ref, resolved)) return href;
    return std::string(resolved.buffer());
  } catch (...) {
    return href;
  }
}

HtmlTdkInfo readHtmlTdkInfo(const std::string& html, const std::string& pageUrl) {
  HtmlDocument doc(html);
  HtmlTdkInfo info;
  if (auto title = doc.first("title")) info.title = std::string(trimAscii(title->text()));
  info.description = trimmedAttribute(doc, R"(meta[name="description"])", "content").value_or("");
  // The Open Graph values are read after the plain ones so that they replace them; an empty one
  // leaves the plain value standing.
  if (auto og = trimmedAttribute(doc, R"(meta[property="og:title"])", "content"); og && !og->empty()) {
    info.title = *og;
  }
  if (auto og = trimmedAttribute(doc, R"(meta[property="og:description"])", "content");
      og && !og->empty()) {
    info.description = *og;
  }
  info.image = trimmedAttribute(doc, R"(meta[property="og:image"])", "content");

  static const char* kIconSelectors[] = {
      R"(link[rel="icon"])",
      R"(link[rel="shortcut icon"])",
      R"(link[rel="apple-touch-icon"])",
      R"(link[rel="apple-touch-icon-precomposed"])",
  };
  // The order of the selectors decides, not the order in the document. A link with an empty href
  // is passed over in favour of the next selector.
  for (const char* selector : kIconSelectors) {
    auto href = trimmedAttribute(doc, selector, "href");
    if (href && !href->empty()) {
      info.icon = absoluteIconUrl(*href, pageUrl);
      return info;
    }
  }
  // Without an icon link the conventional location is assumed; nothing here checks that it exists.
  // An address without an authority leaves the icon unset.
  auto page = boost::urls::parse_uri(pageUrl);
  if (page && page->has_authority()) {
    info.icon = std::string(page->scheme()) + "://" + std::string(page->host()) + "/favicon.ico";
  }
  return info;
}

Task<std::optional<HtmlTdkInfo>> parseHtmlInfo(std::string url) {
  try {
    HttpClientOptions options;
    options.connectTimeout = std::chrono::seconds(10);
    options.receiveTimeout = std::chrono::seconds(10);
    options.headers = HttpHeaders{
        {"User-Agent",
         "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
         "Chrome/120.0.0.0 Safari/537.36"},
        {"Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,image/webp,*/*;q=0.8"},
        {"Accept-Language", "zh-CN,zh;q=0.9,en;q=0.8"},
    };
    HttpClient client(std::move(options));
    HttpRequest request = HttpRequest::make("GET", url);
    request.responseType = ResponseType::plain;
    HttpResponse response = co_await client.send(std::move(request));
    // Any status other than 200 counts as no information, so an error page's title is not taken
    // for the site's.
    if (response.statusCode != 200) co_return std::nullopt;
    co_return readHtmlTdkInfo(response.body, url);
  } catch (...) {
    co_return std::nullopt;
  }
}

}  // namespace vellari
