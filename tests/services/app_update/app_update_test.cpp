/*
 * Checks which update feed the app hands to the platform's updater, and in what order it drives
 * it. The feed passed in comes first, then the macOS one from the releases service, then a fixed
 * address for the region. The fake updater records its calls as text, which the tests compare.
 */
#include "services/app_update/app_update.h"

#include "apis/api_fixture.h"
#include "support/core/fake_updater.h"
#include "utils/exception.h"

#include <gtest/gtest.h>

namespace vellari {
namespace {

class AppUpdateTest : public test::ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    updater = std::make_shared<test::FakeUpdater>();
    // The test and the platform share this one object, so the calls the app makes show up in
    // updater.
    platform::current().updater = updater;
    useRegion(false);
    writePackaged(Json{{"version", 1}, {"us_api_prefix", service_->origin()}});
  }
  void check(std::optional<std::string> url) {
    test::run([url]() { return checkForAppUpdates(url); });
  }
  std::shared_ptr<test::FakeUpdater> updater;
};

TEST_F(AppUpdateTest, GivenFeedIsUsedAndCheckedNowInTheForeground) {
  // The outer spaces must be trimmed, and a usable feed makes the releases request unnecessary.
  check(" https://feeds.example/appcast.xml ");
  EXPECT_EQ(updater->calls(), (std::vector<std::string>{"feed https://feeds.example/appcast.xml",
                                                         "interval 0", "check foreground"}));
  EXPECT_EQ(service_->countRequests("/api/app/releases"), 0u);
}

TEST_F(AppUpdateTest, FallsBackToTheReleasesFeedThenTheRegionsOwn) {
  service_->setReleases(Json{{"macos", {{"appcastUrl", "http://127.0.0.1:1/from-releases.xml"}}}});
  // A blank address counts as none given, so the releases feed is used.
  check("   ");
  EXPECT_EQ(updater->calls().at(0), "feed http://127.0.0.1:1/from-releases.xml");

  const std::vector<Json> unusable = {
      Json{{"macos", {{"appcastUrl", "ftp://x/appcast.xml"}}}},
      Json{{"macos", {{"appcastUrl", "  "}}}},
      Json{{"macos", "https://not-a-map"}},
      Json{{"windows", {{"appcastUrl", "https://x"}}}},
  };
  for (const auto& releases : unusable) {
    // A fresh updater for each case keeps calls().at(0) from being the feed of an earlier one.
    updater = std::make_shared<test::FakeUpdater>();
    platform::current().updater = updater;
    service_->setReleases(releases);
    check(std::nullopt);
    EXPECT_EQ(updater->calls().at(0), "feed https://config.vellari.app/versions/macos/appcast.xml")
        << releases.dump();
  }
  updater = std::make_shared<test::FakeUpdater>();
  platform::current().updater = updater;
  useRegion(true);
  writePackaged(Json{{"version", 1}, {"api_prefix", "ftp://none"}});
  // Both earlier choices fail here: the given feed has a file scheme and the releases service has
  // no usable base.
  check("file:///tmp/appcast.xml");
  EXPECT_EQ(updater->calls().at(0), "feed https://config-cn.vellari.app/versions/macos/appcast.xml");
}

TEST_F(AppUpdateTest, UpdaterFailurePassesToTheCaller) {
  updater->checkFailure = "feed unreachable";
  EXPECT_THROW(check("https://feeds.example/a.xml"), platform::PlatformError);
  // Having no updater at all is a different failure, reported as AppException instead of
  // PlatformError.
  platform::current().updater = nullptr;
  EXPECT_THROW(check("https://feeds.example/a.xml"), AppException);
}

}  // namespace
}  // namespace vellari
