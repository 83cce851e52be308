/*
 * Checks how the app's release information is fetched and unwrapped. The region selects which
 * configured prefix is the base address, a loopback service answers the request, and the reply is
 * reduced to a JSON map or to null. The last test calls the normalizing function directly, without
 * configuration or network.
 */
#include "services/app_release/app_release.h"

#include "apis/api_fixture.h"

#include <gtest/gtest.h>

namespace vellari {
namespace {

class AppReleasesTest : public test::ApiTest {
 protected:
  std::optional<Json> releases() {
    return test::run([]() { return getAppReleasesService(); });
  }
  std::size_t releaseRequests() const { return service_->countRequests("/api/app/releases"); }
};

TEST_F(AppReleasesTest, MainlandUsesApiPrefixWithOneSlashBeforeThePath) {
  useRegion(true);
  service_->setReleases(Json{{"macos", {{"appcastUrl", "https://example.invalid/feed.xml"}}}});
  // The prefix has outer spaces and a trailing slash: joined as it stands it would ask for a path
  // starting with two slashes. The other region's prefix is unusable, so the reply can only have
  // come through api_prefix.
  writePackaged(Json{{"version", 1}, {"api_prefix", " " + service_->origin() + "/ "}, {"us_api_prefix", "ftp://x"}});
  auto out = releases();
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, (Json{{"macos", {{"appcastUrl", "https://example.invalid/feed.xml"}}}}));
  auto requests = service_->requests();
  ASSERT_EQ(releaseRequests(), 1u);
  for (const auto& r : requests) {
    if (r.path() != "/api/app/releases") continue;
    EXPECT_EQ(r.target, "/api/app/releases");
    EXPECT_FALSE(r.hasHeader("authorization"));
    EXPECT_FALSE(r.hasHeader("accept-language"));
  }
}

TEST_F(AppReleasesTest, NoUsableBaseGivesNullWithoutARequest) {
  struct Case {
    bool mainland;
    Json config;
  };
  // In order: a scheme that is not HTTP, a blank prefix, only the other region's prefix (once for
  // each region), and a prefix that is not a string.
  const std::vector<Case> cases = {
      {true, Json{{"version", 1}, {"api_prefix", "ftp://files.example"}}},
      {true, Json{{"version", 1}, {"api_prefix", "   "}}},
      {true, Json{{"version", 1}, {"us_api_prefix", "http://127.0.0.1:9"}}},  // no fallback
      {false, Json{{"version", 1}, {"api_prefix", "http://127.0.0.1:9"}}},    // no fallback
      {false, Json{{"version", 1}, {"us_api_prefix", 42}}},
  };
  for (const auto& c : cases) {
    useRegion(c.mainland);
    writePackaged(c.config);
    EXPECT_EQ(releases(), std::nullopt) << c.config.dump();
  }
  EXPECT_EQ(releaseRequests(), 0u);
}

TEST_F(AppReleasesTest, RepliesAreUnwrappedOnlyWhenDataIsAMap) {
  useRegion(false);
  writePackaged(Json{{"version", 1}, {"us_api_prefix", service_->origin()}});
  struct Case {
    std::string body;
    std::optional<Json> expected;
  };
  // A map under data replaces the whole reply, but an array there leaves the outer map as it is. A
  // top-level array, a string or invalid JSON gives null.
  const std::vector<Case> cases = {
      {R"({"code":0,"data":{"macos":{"v":1}}})", Json{{"macos", {{"v", 1}}}}},
      {R"({"data":[1]})", Json{{"data", {1}}}},
      {R"({"windows":{}})", Json{{"windows", Json::object()}}},
      {R"([1,2])", std::nullopt},
      {R"("text")", std::nullopt},
      {R"(not json)", std::nullopt},
  };
  for (const auto& c : cases) {
    service_->setStaticFile("/api/app/releases", test::LoopbackResponse::json(c.body));
    EXPECT_EQ(releases(), c.expected) << c.body;
  }
}

TEST_F(AppReleasesTest, FailedRequestIsLoggedAndGivesNull) {
  useRegion(false);
  writePackaged(Json{{"version", 1}, {"us_api_prefix", service_->origin()}});
  // The body is a valid map, so the null below must come from the status.
  service_->setStaticFile("/api/app/releases", test::LoopbackResponse::json("{}", 500));
  // Counted first, so that only the event added by this request is measured.
  auto before = test::fakePlatform().crashReporter->events().size();
  EXPECT_EQ(releases(), std::nullopt);
  EXPECT_EQ(test::fakePlatform().crashReporter->events().size(), before + 1);
}

// A JSON string holding a document is parsed before unwrapping. A null data is not a map, so the
// outer map stays; a bare number gives null.
TEST(AppReleasesNormalize, TextBodiesAreDecodedFirst) {
  EXPECT_EQ(normalizeAppReleasesResponse(Json(R"({"data":{"a":1}})")), (Json{{"a", 1}}));
  EXPECT_EQ(normalizeAppReleasesResponse(Json{{"data", {{"a", 1}}}}), (Json{{"a", 1}}));
  EXPECT_EQ(normalizeAppReleasesResponse(Json{{"data", nullptr}}), (Json{{"data", nullptr}}));
  EXPECT_EQ(normalizeAppReleasesResponse(Json(3)), std::nullopt);
}

}  // namespace
}  // namespace vellari
