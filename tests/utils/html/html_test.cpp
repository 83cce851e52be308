/*
 * Checks what is read out of a page's head (title, description, image and icon), the small
 * selector engine underneath, and the fetch that feeds it. The table tests call the reader on
 * literal markup, while the last test goes through a loopback server and so covers redirects,
 * headers and status handling too. Two tests bound the stack and the memory spent on very deep
 * nesting, because a page's depth is chosen by whoever wrote it. Failed fetches are expected to
 * give an empty result rather than throw.
 */
#include "utils/html/html.h"

#include "support/loopback_http_server.h"
#include "support/test_env.h"
#include "utils/html/selector.h"

#include <gtest/gtest.h>

#include <functional>

#include <pthread.h>
#include <sys/resource.h>

namespace vellari {
namespace {

std::string page(const std::string& head) { return "<html><head>" + head + "</head><body>x</body></html>"; }

TEST(ReadHtmlTdkInfo, Table) {
  struct Case {
    const char* name;
    std::string html;
    std::string url;
    HtmlTdkInfo expected;
  };
  // Expected values are in the order title, description, image, icon, and texts are trimmed. A
  // root-relative icon loses the page's port 8443, while a relative one resolves against the
  // page's directory: icons/t.png on /a/b becomes /a/icons/t.png. In the broken page the unclosed
  // title takes in the following markup as text, so there is no description.
  const std::vector<Case> cases = {
      {"og title wins", page(R"(<title> B </title><meta property="og:title" content=" A ">)"), "https://x.org/",
       {"A", "", std::nullopt, "https://x.org/favicon.ico"}},
      {"empty og title keeps the title", page(R"(<title>B</title><meta property="og:title" content="  ">)"),
       "https://x.org/", {"B", "", std::nullopt, "https://x.org/favicon.ico"}},
      {"descriptions", page(R"(<meta name="description" content=" plain "><meta property="og:description" content="og">)"),
       "http://x.org/a", {"", "og", std::nullopt, "http://x.org/favicon.ico"}},
      {"plain description", page(R"(<meta name="description" content=" plain ">)"), "http://x.org/a",
       {"", "plain", std::nullopt, "http://x.org/favicon.ico"}},
      {"image not made absolute", page(R"(<meta property="og:image" content=" /i.png ">)"), "http://x.org/",
       {"", "", "/i.png", "http://x.org/favicon.ico"}},
      {"root-relative icon drops the port", page(R"(<link rel="icon" href="/f.png">)"), "https://x.org:8443/a",
       {"", "", std::nullopt, "https://x.org/f.png"}},
      {"relative apple-touch icon", page(R"(<link rel="apple-touch-icon" href="icons/t.png">)"),
       "https://x.org/a/b", {"", "", std::nullopt, "https://x.org/a/icons/t.png"}},
      {"scheme-relative icon", page(R"(<link rel="shortcut icon" href="//cdn.org/i.ico">)"), "https://x.org/",
       {"", "", std::nullopt, "https://cdn.org/i.ico"}},
      {"absolute icon", page(R"(<link rel="icon" href="http://o.org/i.ico">)"), "https://x.org/",
       {"", "", std::nullopt, "http://o.org/i.ico"}},
      {"icon order and empty href", page(R"(<link rel="apple-touch-icon" href="/t.png"><link rel="icon" href="">)"),
       "https://x.org/", {"", "", std::nullopt, "https://x.org/t.png"}},
      {"rel must match whole", page(R"(<link rel="icon shortcut" href="/s.png">)"), "https://x.org:81/",
       {"", "", std::nullopt, "https://x.org/favicon.ico"}},
      {"default icon drops the port", page(""), "http://x.org:8080/p", {"", "", std::nullopt, "http://x.org/favicon.ico"}},
      {"bad page address", page(""), "not an address", {"", "", std::nullopt, std::nullopt}},
      {"broken html still reads", "<title>T<meta name=description content=d>", "http://x.org/",
       {"T<meta name=description content=d>", "", std::nullopt, "http://x.org/favicon.ico"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(readHtmlTdkInfo(c.html, c.url).toMap(), c.expected.toMap());
  }
}

TEST(HtmlTdkInfo, MapKeysInOrder) {
  HtmlTdkInfo info{"t", "d", std::nullopt, "i"};
  EXPECT_EQ(info.toMap().dump(), R"({"title":"t","description":"d","image":null,"icon":"i"})");
}

TEST(HtmlSelector, FirstMatchInDocumentOrder) {
  HtmlDocument doc(R"(<div><meta name="a" content="1"></div><meta name="a" content="2"><META NAME="b" content="3">)");
  // Document order counts, not depth: the meta inside the div comes before its later sibling at
  // the top level.
  EXPECT_EQ(doc.first(R"(meta[name="a"])")->attribute("content"), "1");
  EXPECT_EQ(doc.all(R"(meta[name="a"])").size(), 2u);
  EXPECT_EQ(doc.first(R"(meta[name="b"])")->attribute("content"), "3");
  // Tag and attribute names ignore case, as the META NAME match shows, but attribute values do
  // not.
  EXPECT_FALSE(doc.first(R"(meta[name="A"])"));
  // Combinators are rejected with an exception instead of silently matching nothing.
  EXPECT_THROW(HtmlSelector::parse("div > p"), std::invalid_argument);
}

// A page nested `depth` elements deep with a title and a description at the
// bottom.
std::string deepPage(int depth) {
  std::string html;
  // The elements are never closed, so everything after them sits at full depth.
  for (int i = 0; i < depth; ++i) html += "<div>";
  return html + R"(<title>deep</title><meta name="description" content="d">)";
}

// Runs `fn` on a thread with a stack of 256 KiB: code whose stack grows with
// the nesting of the page overflows it.
void onSmallStack(std::function<void()> fn) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_t thread;
  // A lambda without captures converts to the plain function pointer that pthread_create takes, so
  // the work travels through the argument. Passing the address of fn is valid because the thread
  // is joined before this function returns.
  auto body = [](void* arg) -> void* {
    (*static_cast<std::function<void()>*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, body, &fn), 0);
  // Joining also makes results the thread wrote through references, such as info in the next test,
  // ready to read.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

TEST(HtmlDocument, DeepNestingIsReadWithoutDeepStack) {
  // 256 KiB over 16000 levels leaves about 16 bytes a level, too little for even one small stack
  // frame each.
  std::string html = deepPage(16000);
  HtmlTdkInfo info;
  onSmallStack([&] { info = readHtmlTdkInfo(html, "https://x.org/"); });
  EXPECT_EQ(info.toMap(), (HtmlTdkInfo{"deep", "d", std::nullopt, "https://x.org/favicon.ico"}).toMap());
}

// On Linux ru_maxrss is in kilobytes and is a high-water mark: it does not fall when memory is
// freed.
long peakKilobytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

TEST(HtmlDocument, DeepNestingCostsLittleMemory) {
  // 50 KB of markup; keeping the parser's errors took about 800 MB here.
  std::string html = deepPage(10000);
  // Taken before parsing, so the difference below is how far the parse raised the process's peak.
  // It still shows after the document is destroyed.
  long before = peakKilobytes();
  {
    HtmlDocument doc(html);
    EXPECT_EQ(doc.first("title")->text(), "deep");
  }
  // The limit is 64 MiB, written in the kilobytes that peakKilobytes returns.
  EXPECT_LT(peakKilobytes() - before, 64 * 1024);
}

class ParseHtmlInfoTest : public test::AppTest {};

TEST_F(ParseHtmlInfoTest, FollowsRedirectsAndSendsTheBrowserHeaders) {
  test::LoopbackHttpServer server([](const test::LoopbackRequest& req) {
    if (req.path() == "/old") return test::LoopbackResponse::redirect(301, "/new");
    if (req.path() == "/new") {
      return test::LoopbackResponse::text(R"(<title>New</title><link rel="icon" href="f.ico">)", 200, "text/html");
    }
    if (req.path() == "/created") return test::LoopbackResponse::text("<title>C</title>", 201, "text/html");
    // Every other path gets a 404 with a readable title, so a result for it would mean the status
    // was ignored.
    return test::LoopbackResponse::text("<title>gone</title>", 404, "text/html");
  });
  std::string base = server.url("");
  auto info = test::run([base]() { return parseHtmlInfo(base + "/old"); });
  ASSERT_TRUE(info);
  EXPECT_EQ(info->title, "New");
  EXPECT_EQ(info->icon, base + "/f.ico");  // resolved against the address asked for
  // The first recorded request is the one for /old, so the headers are checked before the redirect
  // is followed.
  auto first = server.requests().at(0);
  EXPECT_EQ(first.header("Accept-Language"), "zh-CN,zh;q=0.9,en;q=0.8");
  EXPECT_EQ(first.header("Accept"), "text/html,application/xhtml+xml,application/xml;q=0.9,image/webp,*/*;q=0.8");
  EXPECT_NE(first.header("User-Agent").value_or("").find("Chrome/120.0.0.0"), std::string::npos);

  EXPECT_FALSE(test::run([base]() { return parseHtmlInfo(base + "/missing"); }));
  // A 201 gives no result despite its title, so success alone is not enough.
  EXPECT_FALSE(test::run([base]() { return parseHtmlInfo(base + "/created"); }));
  // A malformed address and a refused connection both end in an empty result.
  EXPECT_FALSE(test::run([]() { return parseHtmlInfo("notaurl"); }));
  test::ClosedPort refused;
  const std::string closed = refused.url("/new");
  EXPECT_FALSE(test::run([closed]() { return parseHtmlInfo(closed); }));
}

}  // namespace
}  // namespace vellari
