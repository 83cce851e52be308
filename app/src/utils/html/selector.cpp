#include "utils/html/selector.h"

#include "utils/text.h"

#include <gumbo.h>

#include <functional>
#include <stdexcept>

namespace vellari {

namespace {

std::string tagName(const GumboNode* node) {
  const GumboElement& el = node->v.element;
  if (el.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(el.tag);
  // An unknown tag keeps its original spelling; take the name out of it.
  GumboStringPiece piece = el.original_tag;
  gumbo_tag_from_original_text(&piece);
  return toLowerAscii(std::string(piece.data, piece.length));
}

// Visits elements in document order until `fn` returns false.
bool walk(const GumboNode* node, const std::function<bool(const GumboNode*)>& fn) {
  if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_TEMPLATE &&
      node->type != GUMBO_NODE_DOCUMENT) {
    return true;
  }
  if (node->type != GUMBO_NODE_DOCUMENT && !fn(node)) return false;
  const GumboVector& children =
      node->type == GUMBO_NODE_DOCUMENT ? node->v.document.children : node->v.element.children;
  for (unsigned i = 0; i < children.length; ++i) {
    if (!walk(static_cast<const GumboNode*>(children.data[i]), fn)) return false;
  }
  return true;
}

void collectText(const GumboNode* node, std::string& out) {
  if (node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_WHITESPACE ||
      node->type == GUMBO_NODE_CDATA) {
    out += node->v.text.text;
    return;
  }
  if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_TEMPLATE) return;
  const GumboVector& children = node->v.element.children;
  for (unsigned i = 0; i < children.length; ++i) {
    collectText(static_cast<const GumboNode*>(children.data[i]), out);
  }
}

}  // namespace

std::optional<std::string> HtmlElement::attribute(const std::string& name) const {
  const GumboAttribute* a = gumbo_get_attribute(&node_->v.element.attributes, name.c_str());
  if (!a) return std::nullopt;
  return std::string(a->value);
}

std::string HtmlElement::text() const {
  std::string out;
  collectText(node_, out);
  return out;
}

HtmlSelector HtmlSelector::parse(const std::string& text) {
  HtmlSelector s;
  std::size_t i = 0;
  while (i < text.size() && (std::isalnum(static_cast<unsigned char>(text[i])) || text[i] == '-' ||
                             text[i] == '*')) {
    ++i;
  }
  s.tag = toLowerAscii(text.substr(0, i));
  while (i < text.size()) {
    if (text[i] != '[') throw std::invalid_argument("unsupported selector: " + text);
    auto eq = text.find('=', i);
    auto close = text.find(']', i);
    if (eq == std::string::npos || close == std::string::npos || eq > close) {
      throw std::invalid_argument("unsupported selector: " + text);
    }
    std::string name = toLowerAscii(text.substr(i + 1, eq - i - 1));
    std::string value = text.substr(eq + 1, close - eq - 1);
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    s.attributes.push_back({std::move(name), std::move(value)});
    i = close + 1;
  }
  return s;
}

bool HtmlSelector::matches(const GumboNode* node) const {
  if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_TEMPLATE) return false;
  if (!tag.empty() && tag != "*" && tagName(node) != tag) return false;
  for (const auto& test : attributes) {
    const GumboAttribute* a = gumbo_get_attribute(&node->v.element.attributes, test.name.c_str());
    if (!a || test.value != a->value) return false;
  }
  return true;
}

HtmlDocument::HtmlDocument(const std::string& html)
    : output_(gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size())) {}

HtmlDocument::~HtmlDocument() { gumbo_destroy_output(&kGumboDefaultOptions, output_); }

std::optional<HtmlElement> HtmlDocument::first(const std::string& selector) const {
  HtmlSelector s = HtmlSelector::parse(selector);
  const GumboNode* found = nullptr;
  walk(output_->document, [&](const GumboNode* node) {
    if (!s.matches(node)) return true;
    found = node;
    return false;
  });
  if (!found) return std::nullopt;
  return HtmlElement(found);
}

std::vector<HtmlElement> HtmlDocument::all(const std::string& selector) const {
  HtmlSelector s = HtmlSelector::parse(selector);
  std::vector<HtmlElement> out;
  walk(output_->document, [&](const GumboNode* node) {
    if (s.matches(node)) out.emplace_back(node);
    return true;
  });
  return out;
}

}  // namespace vellari
