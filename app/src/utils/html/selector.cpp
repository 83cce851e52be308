#include "utils/html/selector.h"

#include "utils/text.h"

#include <gumbo.h>

#include <algorithm>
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

const GumboVector* childrenOf(const GumboNode* node) {
  switch (node->type) {
    case GUMBO_NODE_DOCUMENT:
      return &node->v.document.children;
    case GUMBO_NODE_ELEMENT:
    case GUMBO_NODE_TEMPLATE:
      return &node->v.element.children;
    default:
      return nullptr;
  }
}

// Visits every node below `root` in document order (not `root` itself)
// until `fn` returns false. The page comes from outside: its nesting is
// unbounded, so the walk keeps its own stack instead of recursing.
template <class Fn>
void walkBelow(const GumboNode* root, Fn fn) {
  struct Level {
    const GumboVector* children;
    unsigned next;
  };
  std::vector<Level> stack;
  if (const GumboVector* c = childrenOf(root)) stack.push_back({c, 0});
  while (!stack.empty()) {
    Level& top = stack.back();
    if (top.next == top.children->length) {
      stack.pop_back();
      continue;
    }
    const auto* node = static_cast<const GumboNode*>(top.children->data[top.next++]);
    if (!fn(node)) return;
    if (const GumboVector* c = childrenOf(node)) stack.push_back({c, 0});
  }
}

bool isElement(const GumboNode* node) {
  return node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_TEMPLATE;
}

void collectText(const GumboNode* root, std::string& out) {
  walkBelow(root, [&](const GumboNode* node) {
    if (node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_WHITESPACE ||
        node->type == GUMBO_NODE_CDATA) {
      out += node->v.text.text;
    }
    return true;
  });
}

// The parser's error list is never read, and gumbo keeps a copy of the stack
// of open elements with every error: on deeply nested markup that costs
// memory quadratic in the depth (gigabytes for a page of 200 KB).
GumboOptions parseOptions() {
  GumboOptions options = kGumboDefaultOptions;
  options.max_errors = 0;
  return options;
}

// gumbo frees its tree recursively, so a page nested deep enough would
// overflow the stack there. Before it is freed, every node becomes a child
// of the document and no element keeps children: the same nodes, each freed
// once, one level deep.
void flattenForDestroy(GumboOutput* output, const GumboOptions& options) {
  std::vector<GumboNode*> nodes;
  walkBelow(output->document, [&](const GumboNode* node) {
    nodes.push_back(const_cast<GumboNode*>(node));
    return true;
  });
  for (GumboNode* node : nodes) {
    // The children's arrays stay allocated and are freed with their element.
    if (isElement(node)) node->v.element.children.length = 0;
  }
  GumboVector& top = output->document->v.document.children;
  if (nodes.size() == top.length) return;
  void* data = options.allocator(options.userdata, nodes.size() * sizeof(void*));
  std::copy(nodes.begin(), nodes.end(), static_cast<void**>(data));
  options.deallocator(options.userdata, top.data);
  top.data = static_cast<void**>(data);
  top.length = top.capacity = static_cast<unsigned>(nodes.size());
}

}  // namespace

std::optional<std::string> HtmlElement::attribute(const std::string& name) const {
  const GumboAttribute* a = gumbo_get_attribute(&node_->v.element.attributes, name.c_str());
  if (!a) return std::nullopt;
  return std::string(a->value);
}

std::string HtmlElement::text() const {
  std::string out;
  if (isElement(node_)) collectText(node_, out);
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
  if (!isElement(node)) return false;
  if (!tag.empty() && tag != "*" && tagName(node) != tag) return false;
  for (const auto& test : attributes) {
    const GumboAttribute* a = gumbo_get_attribute(&node->v.element.attributes, test.name.c_str());
    if (!a || test.value != a->value) return false;
  }
  return true;
}

HtmlDocument::HtmlDocument(const std::string& html) {
  const GumboOptions options = parseOptions();
  output_ = gumbo_parse_with_options(&options, html.data(), html.size());
}

HtmlDocument::~HtmlDocument() {
  const GumboOptions options = parseOptions();
  flattenForDestroy(output_, options);
  gumbo_destroy_output(&options, output_);
}

std::optional<HtmlElement> HtmlDocument::first(const std::string& selector) const {
  HtmlSelector s = HtmlSelector::parse(selector);
  const GumboNode* found = nullptr;
  walkBelow(output_->document, [&](const GumboNode* node) {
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
  walkBelow(output_->document, [&](const GumboNode* node) {
    if (s.matches(node)) out.emplace_back(node);
    return true;
  });
  return out;
}

}  // namespace vellari
