// The WebDAV writes against the real servers, counted request by request:
// Apache mod_dav (strict: 409 for a PUT or MKCOL under a missing collection,
// 405 for a MKCOL of an existing one) and rclone serve webdav (lax: 404 for
// a PUT under a missing folder, 201 for a MKCOL of an existing one). A write
// sends its PUT first and makes folders only when the server says the parent
// is missing; what a run learnt of the folders spares its later writes.
#include "net/http_client.h"
#include "plugins/common/provider_http.h"
#include "plugins/webdav/webdav_channel.h"
#include "services/sync/core/server/channels/run_scope.h"
#include "support/test_env.h"
#include "support/test_peers.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <mutex>

namespace vellari {
namespace {

using Lines = std::vector<std::string>;

// Every provider request while it lives, as "<METHOD> <path below the base
// address> <status>".
class DavRequestLog {
 public:
  explicit DavRequestLog(std::string base) : lines_(std::make_shared<Shared>()) {
    auto shared = lines_;
    HttpInterceptFn record = [shared, base](HttpRequest request, HttpChain chain) -> Task<HttpResponse> {
      const std::string method = request.method;
      const std::string url = request.url;
      HttpResponse response = co_await chain.proceed(std::move(request));
      std::lock_guard lock(shared->mu);
      shared->lines.push_back(method + " " + (url.starts_with(base) ? url.substr(base.size()) : url) + " " +
                              std::to_string(response.statusCode));
      co_return response;
    };
    previous_ = setProviderHttpInterceptor(makeInterceptor(std::move(record)));
  }
  ~DavRequestLog() { setProviderHttpInterceptor(previous_); }
  Lines take() {
    std::lock_guard lock(lines_->mu);
    return std::exchange(lines_->lines, {});
  }

 private:
  struct Shared {
    std::mutex mu;
    Lines lines;
  };
  std::shared_ptr<Shared> lines_;
  std::shared_ptr<HttpInterceptor> previous_;
};

struct DavPeer {
  const char* peer;
  const char* prefix;
  // How the server answers a write under a missing folder, and a MKCOL there.
  int missingParentPut;
  int missingParentMkcol;
};

class WebDavFoldersTest : public test::AppTest, public ::testing::WithParamInterface<DavPeer> {};

TEST_P(WebDavFoldersTest, AFirstUploadMakesEachMissingFolderOnceAndTheNextFileIsOnePut) {
  const DavPeer& p = GetParam();
  VELLARI_REQUIRE_PEER(env, p.peer);
  const std::string prefix = p.prefix;
  const std::string base = test::uniqueBucketName();
  const std::string endpoint = env[prefix + "_URL"];
  const Json config = {{"endpoint", endpoint},
                       {"username", env[prefix + "_USER"]},
                       {"password", env[prefix + "_PASSWORD"]},
                       {"baseDir", base}};
  auto provider = std::make_shared<const PathCloudDriveProvider>(webDavProvider());
  auto channel = [&] { return std::make_shared<PathCloudDriveChannel>(config, "webdav", "u1", provider); };
  test::TempDir dir;
  const std::string local = (dir.path() / "f.bin").string();
  std::ofstream(local, std::ios::binary) << std::string(300000, 'f');
  const std::string put = std::to_string(p.missingParentPut);
  const std::string mkcol = std::to_string(p.missingParentMkcol);
  const std::string root = "/" + base;

  // The log names paths below the base address without its trailing "/".
  DavRequestLog log(endpoint.ends_with('/') ? endpoint.substr(0, endpoint.size() - 1) : endpoint);
  {
    ChannelRunScope run;
    test::run([&]() -> Task<void> { co_await channel()->updateFile("a/b/c.json", test::bytesOf("first")); });
    EXPECT_EQ(log.take(), (Lines{"PUT " + root + "/a/b/c.json " + put, "MKCOL " + root + "/a/b " + mkcol,
                                 "MKCOL " + root + "/a " + mkcol, "MKCOL " + root + " 201", "MKCOL " + root + "/a 201",
                                 "MKCOL " + root + "/a/b 201", "PUT " + root + "/a/b/c.json 201"}));
    test::run([&]() -> Task<void> { co_await channel()->updateFile("a/b/d.json", test::bytesOf("second")); });
    EXPECT_EQ(log.take(), (Lines{"PUT " + root + "/a/b/d.json 201"}));
    test::run([&]() -> Task<void> { co_await channel()->updateFileFromFile("a/e/f.bin", local); });
    EXPECT_EQ(log.take(), (Lines{"MKCOL " + root + "/a/e 201", "PUT " + root + "/a/e/f.bin 201"}));
  }
  // A later run knows nothing yet: its first write into a folder that is
  // there is one PUT (an overwrite may answer 204).
  {
    ChannelRunScope run;
    test::run([&]() -> Task<void> { co_await channel()->updateFile("a/b/c.json", test::bytesOf("again")); });
    Lines lines = log.take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("PUT " + root + "/a/b/c.json 20")) << lines[0];
  }
  for (const auto& [key, content] : {std::pair<std::string, std::string>{"a/b/c.json", "again"}, {"a/b/d.json", "second"}}) {
    ChannelFile file = test::run([&, key = key]() -> Task<ChannelFile> {
      ChannelFile f = co_await channel()->getFile(key, ChannelResponseType::bytes);
      co_return f;
    });
    ASSERT_TRUE(std::holds_alternative<Bytes>(file)) << key;
    EXPECT_EQ(std::get<Bytes>(file), test::bytesOf(content)) << key;
  }
  test::run([&]() -> Task<void> { co_await channel()->removeDir(""); });
}

INSTANTIATE_TEST_SUITE_P(Peers, WebDavFoldersTest,
                         ::testing::Values(DavPeer{"apache", "VELLARI_APACHE_DAV", 409, 409},
                                           DavPeer{"rclone", "VELLARI_RCLONE_DAV", 404, 409}),
                         [](const auto& info) { return std::string(info.param.peer); });

}  // namespace
}  // namespace vellari
