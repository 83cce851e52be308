/*
 * Checks how the app's region, title, service addresses and device locale follow from the locale
 * that the fake platform reports. A test sets that locale through the fixture's device() helper,
 * then reads the free functions under test. Those functions keep their first result, so a changed
 * locale shows only after resetAppConstantsForTest(). The fixture therefore resets around each
 * test as well as inside device().
 */
#include "constants/app_constants.h"

#include "support/core/fake_platform.h"
#include "support/test_env.h"

#include <gtest/gtest.h>

namespace vellari {
namespace {

class AppConstantsTest : public test::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    resetAppConstantsForTest();
  }
  void TearDown() override {
    // Runs before the base class tears down, so nothing computed from this test's locale is left
    // for a later test in the same process.
    resetAppConstantsForTest();
    AppTest::TearDown();
  }
  void device(platform::DeviceLocale locale, std::string localeName) {
    auto& info = *test::fakePlatform().systemInfo;
    info.deviceLocale = std::move(locale);
    info.platformLocaleName = std::move(localeName);
    // Has to come after both assignments: a value computed earlier would otherwise keep answering
    // for the previous locale.
    resetAppConstantsForTest();
  }
};

// A non-empty country code decides the region, in either letter case. Without one, the last part
// of the locale name does: "zh_CN" gives "CN", while a bare "en" gives no country. The title
// depends on the language instead, so "zh" with "TW" is overseas but keeps the Chinese title.
TEST_F(AppConstantsTest, RegionAndTitleFollowTheDevice) {
  struct Case {
    platform::DeviceLocale locale;
    const char* localeName;
    bool cn;
    const char* title;
  } cases[] = {
      {{"zh", "Hans", "CN"}, "zh_CN", true, "岚笺"},
      {{"zh", "", "cn"}, "", true, "岚笺"},                // lower-case country
      {{"zh", "", ""}, "zh_CN", true, "岚笺"},             // country from the locale name
      {{"", "", ""}, "zh-Hans-CN", true, "岚笺"},          // split at "-" without "_"
      {{"", "", ""}, "zh_Hans-CN", false, "岚笺"},         // "_" wins: the last part is "Hans-CN"
      {{"en", "", ""}, "en", false, "vellari"},            // no country at all
      {{"zh", "Hant", "TW"}, "zh-Hant-TW", false, "岚笺"},  // Chinese outside CN
      {{"en", "", "US"}, "zh_CN", false, "岚笺"},          // the country code wins over the name
      {{"en", "", "CN"}, "en_CN", true, "vellari"},
      {{"ZH", "", "SG"}, "", false, "岚笺"},
      {{"fr", "", "FR"}, "fr_FR", false, "vellari"},
  };
  for (const auto& c : cases) {
    device(c.locale, c.localeName);
    SCOPED_TRACE(c.locale.languageCode + "-" + c.locale.countryCode + " / " + c.localeName);
    EXPECT_EQ(isNotOverseas(), c.cn);
    EXPECT_EQ(isOverseas(), !c.cn);
    EXPECT_EQ(currentAppRegion(), c.cn ? AppRegion::cn : AppRegion::us);
    EXPECT_EQ(appTitle(), c.title);
  }
}

TEST_F(AppConstantsTest, AddressesAreTheRegionsHostsWithFixedPaths) {
  device({"zh", "", "CN"}, "zh_CN");
  // Read into strings before the second device() call, which resets the constants and switches the
  // region.
  std::string cnConfig = serverConfigUrl();
  std::string cnRedirect = appleOauthRedirectUri();
  device({"en", "", "US"}, "en_US");
  std::string usConfig = serverConfigUrl();
  std::string usRedirect = appleOauthRedirectUri();

  EXPECT_EQ(cnConfig, std::string(configBucket(AppRegion::cn)) + "/config/v1/config.json");
  EXPECT_EQ(usConfig, std::string(configBucket(AppRegion::us)) + "/config/v1/config.json");
  EXPECT_EQ(cnRedirect, std::string(serviceEndpoint(AppRegion::cn)) + "/api/oauth/apple/callback");
  EXPECT_EQ(usRedirect, std::string(serviceEndpoint(AppRegion::us)) + "/api/oauth/apple/callback");
  // The checks above would also pass if both regions shared one host; these two rule that out.
  EXPECT_NE(cnConfig, usConfig);
  EXPECT_NE(cnRedirect, usRedirect);
  for (const auto& url : {cnConfig, usConfig, cnRedirect, usRedirect}) {
    EXPECT_TRUE(url.starts_with("https://")) << url;
  }
}

TEST_F(AppConstantsTest, ValuesAreComputedOnceUntilReset) {
  device({"zh", "", "CN"}, "zh_CN");
  EXPECT_TRUE(isNotOverseas());
  std::string config = serverConfigUrl();
  EXPECT_EQ(appTitle(), "岚笺");
  EXPECT_EQ(deviceLocale().countryCode, "CN");

  // Changes the fake directly rather than through device(), so no reset happens and the earlier
  // answers must stay.
  auto& info = *test::fakePlatform().systemInfo;
  info.deviceLocale = {"en", "", "US"};
  info.platformLocaleName = "en_US";
  EXPECT_TRUE(isNotOverseas());
  EXPECT_EQ(serverConfigUrl(), config);
  EXPECT_EQ(appTitle(), "岚笺");
  EXPECT_EQ(deviceLocale().countryCode, "CN");

  resetAppConstantsForTest();
  EXPECT_FALSE(isNotOverseas());
  EXPECT_EQ(appTitle(), "vellari");
}

TEST_F(AppConstantsTest, FixedValues) {
  EXPECT_EQ(name(AppRegion::cn), "cn");
  EXPECT_EQ(name(AppRegion::us), "us");
  EXPECT_EQ(toString(AppRegion::cn), "AppRegion.cn");
  EXPECT_EQ(toString(AppRegion::us), "AppRegion.us");
  EXPECT_EQ(initialWindowSize, (WindowSize{1000, 740}));
  EXPECT_EQ(platformText, "macos");
}

}  // namespace
}  // namespace vellari
