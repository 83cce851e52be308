// The setting of the loopback-server tests: a packaged web application in a
// temporary folder, pages behind a fake source, device-owner authentication
// through the counting fake, and page files written under the current account.
#pragma once

#include "components/webview/local_webview_server.h"
#include "components/webview/utils/utils.h"
#include "services/device_auth/device_auth.h"
#include "services/pathservice/local.h"
#include "support/core/fake_device_auth.h"
#include "support/test_env.h"
#include "utils/shared_perf.h"

#include <fstream>
#include <map>

namespace vellari::test {

// Answers page lookups from a map that the test fills. An id absent from it gives nullopt, the
// answer for an unknown page, and the file is then served without decryption. The counter goes up
// for found and unknown ids alike.
class FakePageFileSource : public PageFileSource {
 public:
  Task<std::optional<PageInfo>> findPage(std::string pageId) override {
    ++lookups;
    auto it = pages.find(pageId);
    if (it == pages.end()) co_return std::nullopt;
    co_return it->second;
  }
  Task<std::string> accountSecret() override { co_return secret; }

  std::map<std::string, PageInfo> pages;
  std::string secret = "0123456789abcdef";
  int lookups = 0;
};

// Creates the parent folders first, since ofstream does not. Writing over an existing file
// truncates it and keeps its inode, so a test that needs a different file under a path writes
// elsewhere and renames.
inline void writeFile(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Gives the same bytes for the same length and seed, so a slice taken from a wrong offset is very
// unlikely to match. Each byte comes from bits 16 to 23, because the lowest bits of such a
// generator repeat after short periods.
inline std::string patternBytes(std::size_t n, unsigned seed = 7) {
  std::string s(n, '\0');
  unsigned x = seed;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 16);
  }
  return s;
}

class LocalServerTest : public AppTest {
 protected:
  static constexpr std::uint16_t kPort = 50123;

  void SetUp() override {
    AppTest::SetUp();
    resetPrefsForTests();
    localPathService().resetForTests();
    dist_ = appSupport() / "dist";
    writeFile(dist_ / "index.html", "<!doctype html><title>start</title>");
    writeFile(dist_ / "_vellari_static" / "app.js", "console.log(1)");
    // Lies beside the dist folder, not in it, so that a path climbing out of the web application
    // has a real file to reach.
    writeFile(appSupport() / "secret.txt", "do not serve");
    setWebAppDistDirectory(dist_.string());
    auth = installFakeDeviceAuth();
    pages = std::make_shared<FakePageFileSource>();
    images = std::make_shared<std::map<std::string, CachedWebviewImage>>();
  }
  void TearDown() override {
    resetPrefsForTests();
    localPathService().resetForTests();
    AppTest::TearDown();
  }

  LocalServerOptions options() {
    LocalServerOptions o;
    o.pages = pages;
    // The resolver holds the map through its own shared pointer instead of this. Images that a
    // test adds after calling options() are still found.
    auto imgs = images;
    o.resolveImage = [imgs](std::string address) -> Task<std::optional<CachedWebviewImage>> {
      auto it = imgs->find(address);
      if (it == imgs->end()) co_return std::nullopt;
      co_return it->second;
    };
    return o;
  }

  // The file of asset `assetId` of page `pageId` for the local account.
  std::filesystem::path assetPath(const std::string& pageId, const std::string& assetId) {
    return appSupport() / "DATA" / "localuser" / "pages" / pageId / "assets" / assetId;
  }

  std::string cookieHeader() const { return std::string(kLocalServerSessionCookieName) + "=" + cookie; }

  // The session cookie follows an unrelated one, so the server has to pick it out of a list. The
  // extra headers are appended and replace nothing: a second Host given here would stand after the
  // first.
  LocalHttpRequest request(std::string method, std::string target,
                           std::vector<std::pair<std::string, std::string>> extra = {},
                           bool withCookie = true) {
    LocalHttpRequest r;
    r.method = std::move(method);
    r.target = std::move(target);
    r.headers.emplace_back("Host", "127.0.0.1:" + std::to_string(kPort));
    if (withCookie) r.headers.emplace_back("Cookie", "theme=dark; " + cookieHeader());
    for (auto& h : extra) r.headers.push_back(std::move(h));
    return r;
  }

  // Every call gets a new handler, so what carries over from one call to the next, such as a found
  // static file or a granted unlock, is kept outside the handler.
  LocalHttpResponse send(LocalHttpRequest r) {
    auto handler = std::make_shared<LocalRequestHandler>(options(), kPort, cookie);
    return run([handler, r]() { return handler->handle(r); });
  }
  LocalHttpResponse get(std::string target, std::vector<std::pair<std::string, std::string>> extra = {}) {
    return send(request("GET", std::move(target), std::move(extra)));
  }

  std::filesystem::path dist_;
  std::string cookie = "c00kie";
  std::shared_ptr<FakeDeviceAuthenticator> auth;
  std::shared_ptr<FakePageFileSource> pages;
  std::shared_ptr<std::map<std::string, CachedWebviewImage>> images;
};

}  // namespace vellari::test
