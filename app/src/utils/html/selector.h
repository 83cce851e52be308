// A parsed HTML document with the few CSS selectors the page information
// needs: a tag name, optionally with attribute tests of the form
// [name="value"] (whole-value, case-sensitive match), e.g.
// link[rel="shortcut icon"].
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

struct GumboInternalNode;
struct GumboInternalOutput;

namespace vellari {

class HtmlElement {
 public:
  explicit HtmlElement(const GumboInternalNode* node) : node_(node) {}
  // The attribute's value, or nullopt when the element has none of that name.
  std::optional<std::string> attribute(const std::string& name) const;
  // The text of every text node below the element, in document order.
  std::string text() const;

 private:
  const GumboInternalNode* node_;
};

struct HtmlSelector {
  struct AttributeTest {
    std::string name;
    std::string value;
  };
  std::string tag;  // lower case; "*" or empty for any
  std::vector<AttributeTest> attributes;

  // Throws std::invalid_argument for a selector outside this small form.
  static HtmlSelector parse(const std::string& text);
  bool matches(const GumboInternalNode* node) const;
};

class HtmlDocument {
 public:
  // Parses with the HTML5 rules, so any text gives a document.
  explicit HtmlDocument(const std::string& html);
  ~HtmlDocument();
  HtmlDocument(const HtmlDocument&) = delete;
  HtmlDocument& operator=(const HtmlDocument&) = delete;

  // The first element in document order that matches `selector`.
  std::optional<HtmlElement> first(const std::string& selector) const;
  std::vector<HtmlElement> all(const std::string& selector) const;

 private:
  GumboInternalOutput* output_;
};

}  // namespace vellari
