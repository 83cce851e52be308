/*
 * Tests how the app configuration is chosen among the packaged file, the copy stored under
 * config_storage and the one fetched from the fake service. A test typically writes the first two,
 * sets the fake's reply, calls config() and compares the result, with the "from" field telling
 * which source won. An ordinary call can leave a fetch running, so many tests call
 * waitBackground() before they read the cache or end. The later tests cover the regional
 * references under covers and wallpapers, and the shipped asset files.
 */
#include "apis/config/config.h"

#include "apis/api_fixture.h"
#include "net/http_client.h"

#include <gtest/gtest.h>

namespace vellari {
namespace {

using test::ApiTest;
using test::LoopbackResponse;

class ConfigTest : public ApiTest {
 protected:
  std::optional<Json> config(AppConfigOptions options = {}) {
    return test::run([options]() -> Task<std::optional<Json>> {
      auto c = co_await getAppConfigService(options);
      co_return c;
    });
  }
  // Lets the fetch started by an earlier config() finish, so that the cache has settled before it
  // is read and no write lands during tear-down.
  void waitBackground() {
    test::run([]() -> Task<void> { co_await awaitBackgroundConfigFetchForTests(); });
  }
  // Gives nullopt when nothing is stored; text that is not JSON makes the parse throw, which fails
  // the test.
  std::optional<Json> cached() {
    auto text = pref("config_storage");
    if (!text) return std::nullopt;
    return Json::parse(*text);
  }
  void cache(Json config) { setPref("config_storage", config.dump()); }
};

// Numeric text is accepted with spaces around it, so " 7 " gives 7, but "7x" gives 0 because the
// whole text must be a number. A boolean, null, a missing key and a configuration that is not an
// object all count as 0. Fractions are kept, hence the double.
TEST(ConfigVersion, NumbersAndTexts) {
  struct Case {
    Json config;
    double version;
  } cases[] = {
      {Json{{"version", " 7 "}}, 7}, {Json{{"version", "abc"}}, 0}, {Json{{"version", true}}, 0},
      {Json::object(), 0},           {Json{{"version", 3}}, 3},     {Json{{"version", 2.5}}, 2.5},
      {Json{{"version", ""}}, 0},    {Json{{"version", "7x"}}, 0},  {Json::array({1}), 0},
      {Json{{"version", nullptr}}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(getConfigVersion(c.config), c.version) << c.config.dump();
}

TEST(ConfigVersion, HttpUrls) {
  EXPECT_TRUE(isHttpUrl("https://h/x.json"));
  EXPECT_TRUE(isHttpUrl("http://127.0.0.1:1/covers.json"));
  EXPECT_FALSE(isHttpUrl("ftp://h/x"));
  EXPECT_FALSE(isHttpUrl("assets/config/covers.json"));
  EXPECT_FALSE(isHttpUrl(""));
}

TEST_F(ConfigTest, RequestTimeoutsAreFiveSeconds) {
  auto options = configClientOptions();
  EXPECT_EQ(options.connectTimeout, std::chrono::milliseconds(5000));
  EXPECT_EQ(options.receiveTimeout, std::chrono::milliseconds(5000));
}

TEST_F(ConfigTest, PackagedNewerThanCacheWinsAndCacheNeedsNewerFetch) {
  writePackaged(Json{{"version", 5}, {"from", "packaged"}});
  cache(Json{{"version", 3}, {"from", "cache"}});

  // Version 5 is above the cached 3 but equal to the packaged 5, and the cache still stays: the
  // fetched copy has to beat the higher of the two.
  service_->setConfig(Json{{"version", 5}, {"from", "fetched5"}});
  EXPECT_EQ(config()->value("from", ""), "packaged");
  waitBackground();
  EXPECT_EQ(cached()->value("from", ""), "cache") << "an equal version does not replace the cache";

  // The version is text here and still counts as 6, which is above 5. The call itself returns the
  // packaged copy, and the next one finds the fetched copy in the cache.
  service_->setConfig(Json{{"version", "6"}, {"from", "fetched6"}});
  EXPECT_EQ(config()->value("from", ""), "packaged") << "the background fetch serves later calls";
  waitBackground();
  EXPECT_EQ(cached()->value("from", ""), "fetched6");
  EXPECT_EQ(config()->value("from", ""), "fetched6");
  waitBackground();
}

// A forced refresh waits for the fetch and takes it when its version is at least the current best:
// 5 against the packaged 5 passes and is cached.
TEST_F(ConfigTest, ForceRefreshAcceptsEqualVersion) {
  writePackaged(Json{{"version", 5}, {"from", "packaged"}});
  cache(Json{{"version", 3}, {"from", "cache"}});
  service_->setConfig(Json{{"version", 5}, {"from", "fetched"}});
  EXPECT_EQ(config({.forceRefresh = true})->value("from", ""), "fetched");
  EXPECT_EQ(cached()->value("from", ""), "fetched");

  // Version 4 is refused. The choice is then between the cached 5 and the packaged 5, and the tie
  // goes to the cache, which holds "fetched".
  service_->setConfig(Json{{"version", 4}, {"from", "older"}});
  EXPECT_EQ(config({.forceRefresh = true})->value("from", ""), "fetched")
      << "an older fetched copy falls through to the ordinary choice";
  waitBackground();
}

// A cache with no version key is returned as it is, even against a packaged version 9. It is not
// ranked as version 0, which would lose.
TEST_F(ConfigTest, CacheWithoutVersionIsReturned) {
  writePackaged(Json{{"version", 9}, {"from", "packaged"}});
  cache(Json{{"from", "cache"}});
  EXPECT_EQ(config()->value("from", ""), "cache");
  waitBackground();
}

// With no cache there is nothing stored to serve meanwhile, so the call waits for the fetch, and
// version 2 beats the packaged 1. The app_releases key is dropped from both the result and the
// stored copy. The request count shows that one call makes one fetch.
TEST_F(ConfigTest, NoCacheAwaitsTheFetch) {
  writePackaged(Json{{"version", 1}, {"from", "packaged"}});
  service_->setConfig(Json{{"version", 2}, {"from", "fetched"}, {"app_releases", {{"macos", 1}}}});
  auto chosen = config();
  EXPECT_EQ(chosen->value("from", ""), "fetched");
  EXPECT_FALSE(chosen->contains("app_releases"));
  EXPECT_FALSE(cached()->contains("app_releases"));
  EXPECT_EQ(service_->countRequests("/config/v1/config.json"), 1u);
  waitBackground();
}

// The replies fail in three ways: an error status, valid JSON that is not an object, and text that
// is not JSON. Each must leave the cache empty, so that a bad reply cannot displace the packaged
// copy later. The app_releases key is dropped from the packaged copy too.
TEST_F(ConfigTest, FetchFailuresFallBackToPackaged) {
  writePackaged(Json{{"version", 1}, {"from", "packaged"}, {"app_releases", Json::array()}});
  for (auto reply : {LoopbackResponse::text("oops", 500), LoopbackResponse::json("[1,2]"),
                     LoopbackResponse::text("not json")}) {
    service_->setConfigResponse(reply);
    auto chosen = config({.forceRefresh = true});
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->value("from", ""), "packaged");
    EXPECT_FALSE(chosen->contains("app_releases"));
    EXPECT_FALSE(cached());
  }
}

// No packaged file is written and the fetch answers 404, so config() gives nullopt. getApi() has
// no such empty result and throws instead.
TEST_F(ConfigTest, NothingAnywhereGivesNullAndNoClient) {
  service_->setConfigResponse(LoopbackResponse::text("gone", 404));
  EXPECT_FALSE(config());
  auto failed = test::run([]() -> Task<bool> {
    try {
      auto client = co_await getApi();
    } catch (const std::exception&) {
      co_return true;
    }
    co_return false;
  });
  EXPECT_TRUE(failed);
}

TEST_F(ConfigTest, CorruptCacheGivesPackaged) {
  writePackaged(Json{{"version", 1}, {"from", "packaged"}});
  // Unparsable cache text is treated as no usable cache and does not make the call throw.
  setPref("config_storage", "{not json");
  EXPECT_EQ(config()->value("from", ""), "packaged");
  waitBackground();
}

// The cases run in the default region, which reads the "us" entry. A blank, missing or non-text
// entry gives an empty list, and spaces around a path are trimmed. When a remote list fails, the
// packaged file of the same name is used: /refs/covers.json answers 503 and yields
// "packaged-cover", while /refs/missing.json has no packaged namesake and yields []. A remote
// object instead of an array also gives []. Values that are not objects pass through unchanged.
TEST_F(ConfigTest, ResolvesRegionalReferences) {
  writeAsset("covers.json", R"(["packaged-cover"])");
  writeAsset("wallpapers.json", R"(["packaged-wallpaper"])");
  service_->setStaticFile("/refs/wallpapers.json", LoopbackResponse::json(R"(["remote-wallpaper"])"));
  service_->setStaticFile("/refs/object.json", LoopbackResponse::json(R"({"a":1})"));
  service_->setStaticFile("/refs/covers.json", LoopbackResponse::text("down", 503));
  struct Case {
    Json value;
    Json expected;
  } cases[] = {
      {Json{{"us", "  "}}, Json::array()},
      {Json{{"cn", "assets/config/covers.json"}}, Json::array()},  // no entry for the region
      {Json{{"us", 5}}, Json::array()},
      {Json{{"us", " assets/config/covers.json "}}, Json::array({"packaged-cover"})},
      {Json{{"us", service_->url("/refs/wallpapers.json")}}, Json::array({"remote-wallpaper"})},
      {Json{{"us", service_->url("/refs/covers.json")}}, Json::array({"packaged-cover"})},
      {Json{{"us", service_->url("/refs/object.json")}}, Json::array()},
      {Json{{"us", service_->url("/refs/missing.json")}}, Json::array()},
      {Json::array({"kept"}), Json::array({"kept"})},
      {Json("text"), Json("text")},
      {Json(nullptr), Json(nullptr)},
  };
  for (const auto& c : cases) {
    // The packaged version 1 outranks the version 0 that the fake serves, so each round sees the
    // covers value just written.
    writePackaged(Json{{"version", 1}, {"covers", c.value}});
    auto resolved = config({.resolveAssetRefs = true});
    ASSERT_TRUE(resolved);
    EXPECT_EQ((*resolved)["covers"], c.expected) << c.value.dump();
    auto raw = config();
    EXPECT_EQ((*raw)["covers"], c.value) << "references stay without resolveAssetRefs";
  }
}

TEST_F(ConfigTest, MainlandUsesTheCnReference) {
  useRegion(true);
  writeAsset("covers.json", R"(["cover"])");
  service_->setStaticFile("/x/covers.json", LoopbackResponse::text("down", 500));
  // The "cn" address answers 500 and falls back to the packaged covers.json; reading the blank
  // "us" entry would have given [] instead. The wallpapers group has no "cn" entry, and the "us"
  // one is not borrowed for it.
  writePackaged(Json{{"version", 1},
                     {"covers", {{"cn", service_->url("/x/covers.json")}, {"us", "  "}}},
                     {"wallpapers", {{"us", "assets/config/wallpapers.json"}}}});
  auto resolved = config({.resolveAssetRefs = true});
  EXPECT_EQ((*resolved)["covers"], Json::array({"cover"}));
  EXPECT_EQ((*resolved)["wallpapers"], Json::array());
}

TEST_F(ConfigTest, PackagedReferencesStayInsideTheConfigAssets) {
  // This file lies one level above config and really exists, so an empty result shows that the
  // reference was refused and not merely that nothing was found.
  std::ofstream(assets_->path() / "secret.json") << R"(["secret"])";
  writeAsset("covers.json", R"(["cover"])");
  // The "./" and "//" spellings lead to an existing covers.json and are refused all the same, so
  // the written form of the path counts as well as where it ends up.
  for (const std::string& reference : std::vector<std::string>{"assets/config/../secret.json", "/etc/passwd", assets_->str() + "/secret.json",
        "assets/secret.json", "assets/config/./covers.json", "assets/config//covers.json",
        "assets/config/..\\secret.json", "file:///etc/passwd"}) {
    EXPECT_FALSE(resolvePackagedConfigAsset(reference)) << reference;
    writePackaged(Json{{"version", 1}, {"covers", {{"us", reference}}}});
    auto resolved = config({.resolveAssetRefs = true});
    EXPECT_EQ((*resolved)["covers"], Json::array()) << reference;
  }
  // The plain form of the same path is accepted, which shows that the refusals above come from the
  // spelling and not from a missing file.
  EXPECT_EQ(resolvePackagedConfigAsset("assets/config/covers.json"),
            assets_->path() / "config" / "covers.json");
}

// Reads the real files from the source tree without the fixture's temporary directory. Every
// regional reference in the shipped configuration must be text that names a packaged asset; a
// remote address there would fail this test.
TEST(PackagedAssets, ShippedConfigurationIsUsable) {
  auto dir = test::sourceDir() / "assets" / "config";
  for (const char* name : {"config.json", "covers.json", "wallpapers.json"}) {
    std::ifstream in(dir / name);
    ASSERT_TRUE(in) << name;
    Json value = Json::parse(in);
    if (std::string(name) == "config.json") {
      EXPECT_GT(getConfigVersion(value), 0);
      EXPECT_TRUE(isHttpUrl(value["api_prefix"].get<std::string>()));
      EXPECT_TRUE(isHttpUrl(value["us_api_prefix"].get<std::string>()));
      for (const char* key : {"covers", "wallpapers"}) {
        for (const auto& [region, ref] : value[key].items()) {
          EXPECT_TRUE(resolvePackagedConfigAsset(ref.get<std::string>())) << key << " " << region;
        }
      }
    } else {
      EXPECT_TRUE(value.is_array()) << name;
    }
  }
}

}  // namespace
}  // namespace vellari
