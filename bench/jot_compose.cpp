// Three-way merge of a page content of about 1 MB with edits on both sides,
// against references measured in the same run: parsing and writing the same
// three documents (what a page sync does with them anyway), and a plain deep
// copy of them.
#include "runtime/allocator.h"
#include "utils/jot/op.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

using vellari::Json;

namespace {

// Builds a random page document and edits copies of it, all from one random stream. Every draw
// goes through below(), so the order of calls decides the result: adding, dropping or reordering a
// draw changes everything generated after it. Here main generates the base first, copies it, then
// edits each copy, so untouched blocks keep identical ids and content on all sides.
class PageGenerator {
 public:
  explicit PageGenerator(std::uint32_t seed) : rng_(seed) {}

  std::string words(int count) {
    static const char* kWords[] = {"note",  "sync",   "page",  "folder", "meeting", "draft",  "idea",
                                   "later", "review", "today", "list",   "image",   "quarter", "plan"};
    std::string out;
    for (int i = 0; i < count; ++i) {
      if (i) out += ' ';
      out += kWords[below(std::size(kWords))];
    }
    return out;
  }

  // Marks are present or absent, never stored as false. A leaf holds 8 to 37 words.
  Json textLeaf() {
    Json leaf = {{"text", words(8 + static_cast<int>(below(30)))}};
    if (below(4) == 0) leaf["bold"] = true;
    if (below(6) == 0) leaf["italic"] = true;
    return leaf;
  }

  Json paragraph() {
    Json children = Json::array();
    for (int i = 1 + static_cast<int>(below(3)); i > 0; --i) children.push_back(textLeaf());
    return {{"id", id()}, {"type", "paragraph"}, {"children", std::move(children)}};
  }

  // The recursion is bounded only by chance: 2 to 7 items average 4.5, and one in five nests a
  // list, giving 0.9 child lists per list. At an average of 1 or more, a list could grow without
  // end.
  Json list() {
    Json items = Json::array();
    for (int i = 2 + static_cast<int>(below(6)); i > 0; --i) {
      Json item = {{"id", id()}, {"type", "list-item"}, {"children", Json::array({textLeaf()})}};
      if (below(5) == 0) item["children"].push_back(list());
      items.push_back(std::move(item));
    }
    return {{"id", id()}, {"type", below(2) ? "bulleted-list" : "numbered-list"}, {"children", std::move(items)}};
  }

  Json image() {
    std::string asset = id();
    return {{"id", id()},
            {"type", "image"},
            {"url", "/_vellari_pagelocalfile?pageId=p1&assetId=" + asset},
            {"filename", asset + ".png"},
            {"width", 200 + below(800)},
            {"height", 100 + below(600)},
            {"caption", Json::array({textLeaf()})},
            {"children", Json::array({Json{{"text", ""}}})}};
  }

  // The size sums each block's own dump, without separators or the title, and is checked before a
  // block is added, so the page passes the target by up to one block.
  Json page(std::size_t targetBytes) {
    Json data = Json::array();
    std::size_t size = 0;
    while (size < targetBytes) {
      Json block;
      switch (below(10)) {
        case 0: block = image(); break;
        case 1:
        case 2: block = list(); break;
        default: block = paragraph();
      }
      size += block.dump().size();
      data.push_back(std::move(block));
    }
    return {{"titleConfig", {{"title", words(4)}, {"title_icon", nullptr}}}, {"data", std::move(data)}};
  }

  // Edits a share of the blocks from `from` on, every `step`-th: texts
  // rewritten, marks toggled, list items added or dropped.
  void edit(Json& page, std::size_t from, std::size_t step) {
    Json& data = page["data"];
    // A step of 0 would never end. With starts 0 and 13 and step 40, the two sides edit blocks 0,
    // 40, 80 and 13, 53, 93, never the same one.
    for (std::size_t i = from; i < data.size(); i += step) {
      Json& block = data[i];
      const std::string type = block["type"];
      if (type == "paragraph") {
        block["children"][0]["text"] = words(12);
        if (below(2)) block["children"][0]["bold"] = true;
      } else if (type == "image") {
        block["width"] = 320;
      } else {
        // Both list types land here. The size check below keeps a list from becoming empty; a list
        // of one item stays unchanged.
        Json& items = block["children"];
        if (below(2)) {
          items.push_back({{"id", id()}, {"type", "list-item"}, {"children", Json::array({textLeaf()})}});
        } else if (items.size() > 1) {
          items.erase(0);
        }
      }
    }
  }

  std::string id() {
    static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string out(16, 'a');
    for (auto& c : out) c = kChars[below(36)];
    return out;
  }

 private:
  // The distribution includes both ends, hence n - 1. n must be at least 1, since 0 would wrap
  // round to the largest value.
  std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  std::mt19937 rng_;
};

// Needs at least one run. With 15 runs it returns the eighth fastest, so a few slow ones do not
// shift the result.
template <class Fn>
double medianSeconds(int runs, Fn fn) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    fn();
    times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// Volatile, so the compiler has to keep the writes that use each measured result.
volatile std::size_t gSink = 0;

}  // namespace

int main() {
  // The allocator as the app sets it when it starts.
  vellari::tuneAllocator();
  PageGenerator gen(42);
  Json base = gen.page(1 << 20);
  Json local = base;
  Json server = base;
  gen.edit(local, 0, 40);
  gen.edit(server, 13, 40);
  local["titleConfig"]["title"] = "local title";
  // Block 5 is in neither edit series, so this change is the server's alone. If it is a list, the
  // text key lands on its first item.
  server["data"][5]["children"][0]["text"] = "server wins here";

  const std::string baseText = base.dump();
  const std::string localText = local.dump();
  const std::string serverText = server.dump();
  std::printf("page content: %zu bytes, %zu blocks\n", baseText.size(), base["data"].size());

  const int runs = 15;
  // Each run merges twice, once per value of serverNewer; the halving below gives the mean time of
  // one merge.
  double compose = medianSeconds(runs, [&] {
    for (bool serverNewer : {true, false}) {
      Json merged = vellari::composeJsonOperations(base, local, server, serverNewer);
      gSink = gSink + merged["data"].size();
    }
  }) / 2;
  double parseDump = medianSeconds(runs, [&] {
    std::size_t n = 0;
    for (const std::string* text : {&baseText, &localText, &serverText}) n += Json::parse(*text).dump().size();
    gSink = gSink + n;
  });
  // The copies are destroyed inside the timed call, so freeing them counts too.
  double deepCopy = medianSeconds(runs, [&] {
    Json a = base, b = local, c = server;
    gSink = gSink + a.size() + b.size() + c.size();
  });

  std::printf("composeJsonOperations (base copy included): %.3f ms\n", compose * 1e3);
  std::printf("reference parse+dump of the three documents: %.3f ms\n", parseDump * 1e3);
  std::printf("reference deep copy of the three documents:  %.3f ms\n", deepCopy * 1e3);
  std::printf("ratio compose / parse+dump: %.2f\n", compose / parseDump);
  std::printf("ratio compose / deep copy:  %.2f\n", compose / deepCopy);
  return 0;
}
