// The HTML of a page whose address the user adds: its title, description,
// image and icon, and the selector walks under them.
#include "fuzz_support.h"
#include "utils/html/html.h"
#include "utils/html/selector.h"

VELLARI_FUZZ_DROP_CRASH_REPORTS()

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vellari;
  std::string html = fuzz::textOf(data, size);
  (void)readHtmlTdkInfo(html, "https://example.org/a/b?c=d");
  HtmlDocument doc(html);
  if (auto root = doc.first("html")) (void)root->text();
  for (const HtmlElement& link : doc.all(R"(link[rel="icon"])")) (void)link.attribute("href");
  return 0;
}
