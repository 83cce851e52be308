// Every drive and WebDAV reads its configuration when its client is built:
// a configuration without a required key fails there, before any request,
// and the channel operation that builds the client fails with that text
// under its own name.
#include "plugins/aliyun_drive/aliyun_drive_channel.h"
#include "plugins/baidu_pan/baidu_pan_channel.h"
#include "plugins/dropbox/dropbox_channel.h"
#include "plugins/google_drive/google_drive_channel.h"
#include "plugins/onedrive/onedrive_channel.h"
#include "plugins/webdav/webdav_channel.h"
#include "support/app_error.h"
#include "support/loopback_http_server.h"
#include "support/test_env.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vellari {
namespace {

struct RequiredKey {
  // The key the complete configuration names it by.
  std::string key;
  // The failure's text.
  std::string message;
};

struct DriveCase {
  std::string name;
  std::string origin;
  std::function<PathCloudDriveProvider(const test::LoopbackHttpServer&)> provider;
  // Complete but for the keys the server does not check.
  std::function<Json(const test::LoopbackHttpServer&)> config;
  std::vector<RequiredKey> required;
};

const RequiredKey kToken{"accessToken", "Missing config: accessToken/token"};

std::vector<DriveCase> driveCases() {
  return {
      {"google_drive", "google_drive",
       [](const test::LoopbackHttpServer& s) { return googleDriveProvider({s.origin(), s.origin()}); },
       [](const test::LoopbackHttpServer&) { return Json{{"accessToken", "t"}, {"refreshToken", "r"}}; },
       {kToken}},
      {"onedrive", "onedrive",
       [](const test::LoopbackHttpServer& s) { return oneDriveProvider({s.url("/v1.0"), s.origin()}); },
       [](const test::LoopbackHttpServer&) { return Json{{"accessToken", "t"}, {"driveId", "d"}}; }, {kToken}},
      {"dropbox", "dropbox",
       [](const test::LoopbackHttpServer& s) { return dropboxProvider({s.origin(), s.origin()}); },
       [](const test::LoopbackHttpServer&) { return Json{{"accessToken", "t"}}; }, {kToken}},
      {"baidu_pan", "3",
       [](const test::LoopbackHttpServer& s) { return baiduPanProvider({s.origin(), s.origin()}); },
       [](const test::LoopbackHttpServer&) { return Json{{"accessToken", "t"}, {"appName", "a"}}; }, {kToken}},
      {"aliyun_drive", "2", [](const test::LoopbackHttpServer& s) { return aliyunDriveProvider(s.origin()); },
       [](const test::LoopbackHttpServer&) {
         return Json{{"accessToken", "t"}, {"domainId", "dom"}, {"driveId", "drv"}};
       },
       {{"driveId", "Missing config: driveId/drive_id"},
        kToken,
        {"domainId", "Missing config: domainId/domain_id"}}},
      {"webdav", "webdav", [](const test::LoopbackHttpServer&) { return webDavProvider(); },
       [](const test::LoopbackHttpServer& s) {
         return Json{{"endpoint", s.url("/dav")}, {"username", "u"}, {"password", "p"}};
       },
       {{"endpoint", "Missing config: endpoint/baseUrl/url"}}},
  };
}

std::string buildFailure(const PathCloudDriveProvider& provider, const Json& config) {
  try {
    provider.makeClient(config, provider);
  } catch (const ConfigStateError& e) {
    return e.message();
  }
  return "(built)";
}

class DriveConfigKeysTest : public test::AppTest {
 protected:
  // Answers every request with a refusal that is never retried.
  test::LoopbackHttpServer server{[](const test::LoopbackRequest&) { return test::LoopbackResponse::text("no", 403); }};
};

TEST_F(DriveConfigKeysTest, AMissingRequiredKeyFailsWhenTheClientIsBuiltBeforeAnyRequest) {
  const Bytes one = {'1'};
  for (const auto& c : driveCases()) {
    SCOPED_TRACE(c.name);
    auto provider = std::make_shared<const PathCloudDriveProvider>(c.provider(server));
    const Json complete = c.config(server);

    // The complete configuration builds, and its operation reaches the server.
    EXPECT_EQ(buildFailure(*provider, complete), "(built)");
    PathCloudDriveChannel full(complete, c.origin, "u1", provider);
    test::appErrorOf([&]() -> Task<void> { co_await full.updateFile("x.json", one); });
    EXPECT_GT(server.requestCount(), 0u);
    server.clearRequests();

    // Each required key on its own, and every key at once: the first of the
    // table's order.
    std::vector<std::pair<std::vector<std::string>, std::string>> omissions;
    std::vector<std::string> all;
    for (const auto& key : c.required) {
      omissions.push_back({{key.key}, key.message});
      all.push_back(key.key);
    }
    omissions.push_back({all, c.required.front().message});
    for (const auto& [keys, message] : omissions) {
      SCOPED_TRACE(Json(keys).dump());
      Json partial = complete;
      for (const auto& key : keys) partial.erase(key);
      EXPECT_EQ(buildFailure(*provider, partial), message);

      PathCloudDriveChannel channel(partial, c.origin, "u1", provider);
      AppException e = test::appErrorOf([&]() -> Task<void> { co_await channel.updateFile("x.json", one); });
      EXPECT_EQ(e.code(), "sync_remote_service_err");
      ASSERT_TRUE(e.data() && e.data()->is_object());
      // The operation's failure, as when the key was first needed.
      EXPECT_EQ(e.data()->value("operation", ""), "updateFile");
      EXPECT_EQ(e.data()->value("path", ""), "x.json");
      EXPECT_EQ(e.data()->value("cause", ""), "Bad state: " + message);
      EXPECT_FALSE(test::run([&]() -> Task<bool> { co_return co_await channel.ping("p"); }));
      EXPECT_EQ(server.requestCount(), 0u);
    }
  }
}

}  // namespace
}  // namespace vellari
