// The title, description, image and icon of a web page, read from its HTML
// (Open Graph first, then the plain elements).
#pragma once

#include "runtime/task.h"
#include "utils/json_types.h"

#include <optional>
#include <string>

namespace vellari {

struct HtmlTdkInfo {
  std::string title;
  std::string description;
  std::optional<std::string> image;
  std::optional<std::string> icon;

  // {"title", "description", "image", "icon"} in this order; absent values null.
  Json toMap() const;
  bool operator==(const HtmlTdkInfo&) const = default;
};

// Fetches `url` (redirects followed, 10 s to connect, 10 s to receive) and
// reads its HTML. Nullopt for any status but 200 and for any failure; never
// throws.
Task<std::optional<HtmlTdkInfo>> parseHtmlInfo(std::string url);

// Reads the values from an HTML text; `pageUrl` is the base for the icon.
HtmlTdkInfo readHtmlTdkInfo(const std::string& html, const std::string& pageUrl);

// The icon address `href` made absolute against `pageUrl`; `href` unchanged
// when that fails.
std::string absoluteIconUrl(const std::string& href, const std::string& pageUrl);

}  // namespace vellari
