// The loopback server's request handling: raw bytes of a connection, read
// as the listener reads them, answered by the request logic, the answers'
// heads and bodies written out. Page 1 has one attached file on disk; the
// image cache answers from memory.
#include "components/webview/local_webview_server.h"
#include "components/webview/utils/http_listener.h"
#include "fuzz_support.h"
#include "runtime/app_loop.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <unistd.h>

namespace {

using namespace vellari;

constexpr std::uint16_t kPort = 8080;

class OnePageSource final : public PageFileSource {
 public:
  Task<std::optional<PageInfo>> findPage(std::string pageId) override {
    if (pageId != "p1") co_return std::nullopt;
    co_return PageInfo{"doc", {{"a1", "notes.txt"}}};
  }
  Task<std::string> accountSecret() override { co_return std::string("fuzzSecret012345"); }
};

LocalRequestHandler& handler() {
  static auto* h = [] {
    LocalServerOptions options;
    options.pages = std::make_shared<OnePageSource>();
    options.resolveImage = [](std::string address) -> Task<std::optional<CachedWebviewImage>> {
      if (address.find("png") == std::string::npos) co_return std::nullopt;
      co_return CachedWebviewImage{{0x89, 'P', 'N', 'G'}, "image/png"};
    };
    return new LocalRequestHandler(std::move(options), kPort, "fuzzcookie");
  }();
  return *h;
}

// A named coroutine: gcc 12 gives a coroutine lambda here a clashing symbol.
Task<LocalHttpResponse> answer(LocalHttpRequest request) {
  LocalHttpResponse response = co_await handler().handle(std::move(request));
  co_return response;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  namespace fs = std::filesystem;
  static const fs::path dir = fs::temp_directory_path() / ("vellari-fuzz-loopback-" + std::to_string(::getpid()));
  std::atexit([] {
    std::error_code ec;
    fs::remove_all(dir, ec);
  });
  fs::create_directories(dir / "DATA/localuser/pages/p1/assets");
  std::ofstream(dir / "DATA/localuser/pages/p1/assets/a1") << "0123456789 attached file";
  // Read when the platform is set up.
  ::setenv("VELLARI_APP_SUPPORT_DIR", dir.c_str(), 1);
  vellari::fuzz::dropCrashReports();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string bytes = fuzz::textOf(data, size);
  std::string_view rest = bytes;
  // A connection carries requests one after another.
  for (int i = 0; i < 4; ++i) {
    auto parsed = parseLoopbackRequest(rest);
    if (!parsed) break;
    rest.remove_prefix(parsed->used);
    LocalHttpRequest request = std::move(parsed->request);
    LocalHttpResponse response = runSync([request] { return answer(request); });
    (void)loopbackResponseHead(response, parsed->keepAlive, parsed->version);
    if (response.body) {
      if (response.bodyOffset < 0 || response.bodyLength < 0 ||
          response.bodyOffset + response.bodyLength > response.body->size()) {
        std::abort();
      }
      (void)response.bodyText();
    }
    if (!parsed->keepAlive) break;
  }
  return 0;
}
