/*
 * Checks the two translation tables and the settings that choose between them. buildSync gives the
 * table of a language, which can be read by key or through typed getters. LocaleSettings takes its
 * locale from an explicit choice or from the device, which a fake platform supplies here; t() then
 * reads the matching table. Listeners hear only of real changes, while the host is told at every
 * setting. The settings are one object for the whole process, so the fixture resets them around
 * each test.
 */
#include "i18n/strings.h"

#include "support/core/fake_platform.h"
#include "support/core/fake_services.h"
#include "support/test_env.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>

namespace vellari {
namespace {

// Resets the shared settings after the base set-up and again before the base tear-down, so that a
// locale chosen in one test does not reach the next.
class TranslationsTest : public test::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    LocaleSettings::resetForTest();
  }
  void TearDown() override {
    LocaleSettings::resetForTest();
    AppTest::TearDown();
  }
  LocaleSettings& settings() { return LocaleSettings::instance(); }
};

TEST_F(TranslationsTest, LookupByKeyIsExactAndHasNoFallback) {
  const auto& en = buildSync(AppLocale::en);
  const auto& zh = buildSync(AppLocale::zh);
  EXPECT_EQ(en["sync_errorCode_system"], "System error, please try again later");
  EXPECT_EQ(zh["sync_errorCode_system"], "系统错误，请稍后重试");
  for (const auto* table : {&en, &zh}) {
    // An unknown error code gives no value, not a general text, so callers have to provide their
    // own fallback.
    EXPECT_EQ((*table)[std::string("sync_errorCode_") + "user_notFound"], std::nullopt);
    // Keys are compared exactly: neither upper case nor a trailing space finds the entry "ok".
    EXPECT_EQ((*table)["OK"], std::nullopt);
    EXPECT_EQ((*table)[""], std::nullopt);
    EXPECT_EQ((*table)["ok "], std::nullopt);
  }
  EXPECT_EQ(en["ok"], "Confirm");
  EXPECT_EQ(zh["ok"], "确认");
}

TEST_F(TranslationsTest, ErrorCodesOfTheSyncHaveTextsInBothLanguages) {
  const auto& en = buildSync(AppLocale::en);
  const auto& zh = buildSync(AppLocale::zh);
  // The bare codes become keys by adding the prefix, so page_id_conflict is looked up as
  // sync_errorCode_page_id_conflict. A renamed code without a renamed key fails here.
  for (const char* code :
       {"invalid_path_component", "page_id_conflict", "folder_id_conflict", "sync_target_changed",
        "sync_get_snapshot_err", "sync_save_snapshot_err", "sync_remote_asset_missing",
        "sync_asset_upload_unconfirmed"}) {
    for (const auto* table : {&en, &zh}) {
      auto text = (*table)[std::string("sync_errorCode_") + code];
      // The text is dereferenced next, so a missing one has to stop the test first.
      ASSERT_TRUE(text) << code;
      EXPECT_FALSE(text->empty()) << code;
    }
  }
}

TEST_F(TranslationsTest, BothTablesHoldEveryKeyWithATextOfTheirOwn) {
  const auto& en = buildSync(AppLocale::en);
  const auto& zh = buildSync(AppLocale::zh);
  EXPECT_EQ(kTranslationKeyCount, 89u);
  // The set drops duplicates, so an equal size proves that the keys are distinct. Adding a key
  // means changing both numbers.
  EXPECT_EQ(std::set<std::string_view>(kTranslationKeys.begin(), kTranslationKeys.end()).size(), 89u);
  for (auto key : kTranslationKeys) {
    auto e = en[key];
    auto z = zh[key];
    ASSERT_TRUE(e && z) << key;
    EXPECT_FALSE(e->empty()) << key;
    EXPECT_FALSE(z->empty()) << key;
  }
  EXPECT_EQ(en.locale(), AppLocale::en);
  EXPECT_EQ(zh.locale(), AppLocale::zh);
  // Typed getters read the same tables.
  EXPECT_EQ(en.cancel(), "Cancel");
  EXPECT_EQ(zh.cancel(), "取消");
  EXPECT_EQ(en.page_secdocs_devicAuthReson(), "Unlock to view encrypted data");
  EXPECT_EQ(zh.page_secdocs_devicAuthReson(), "解锁以查看加密信息");
  // The getter returns the template as it stands; filling in {keys} is left to the caller.
  EXPECT_EQ(en.error_s3_config_keys(), "S3 config missing required fields: {keys}");
  EXPECT_EQ(zh.error_cos_config_keys(), "Tencent COS config 缺少必填项: {keys}");
  EXPECT_EQ(en.weekday_sat(), "Sat");
  EXPECT_EQ(zh.weekday_sun(), "周日");
  EXPECT_EQ(en.app_title_zh(), "vellari");
  EXPECT_EQ(zh.app_title_zh(), "岚笺");
  // Only the configuration texts and the host's update texts carry
  // placeholders, and each language the same ones.
  const std::regex placeholder("\\{[a-z]+\\}");
  // Collects the placeholders of a text regardless of their order, as languages may place them
  // differently. A multiset also notices one that is used twice.
  auto placeholders = [&placeholder](const std::string& text) {
    std::multiset<std::string> out;
    for (std::sregex_iterator it(text.begin(), text.end(), placeholder), end; it != end; ++it) out.insert(it->str());
    return out;
  };
  const std::map<std::string_view, std::multiset<std::string>> expected = {
      {"host_update_available_body", {"{current}", "{name}", "{version}"}},
      {"host_update_current_body", {"{current}", "{name}"}},
  };
  for (auto key : kTranslationKeys) {
    std::multiset<std::string> want;
    // Keys with this ending need exactly {keys}, those in the map need the listed set, and all
    // others must have none.
    if (std::string_view(key).ends_with("_config_keys")) want = {"{keys}"};
    if (auto it = expected.find(key); it != expected.end()) want = it->second;
    EXPECT_EQ(placeholders(*en[key]), want) << key;
    EXPECT_EQ(placeholders(*zh[key]), want) << key;
    // The pattern knows only lower-case names, so a misspelt {Keys} would be missed above. Looking
    // for any brace catches it in a text that should have none.
    EXPECT_EQ(en[key]->find('{') != std::string::npos, !want.empty()) << key;
    EXPECT_EQ(zh[key]->find('{') != std::string::npos, !want.empty()) << key;
  }
}

// The host draws its menu, its update offer and its dialogs' defaults in the
// app's language: start-up and every switch tell it, with that language's
// texts, even when the locale stays what it was.
TEST_F(TranslationsTest, TheHostIsToldTheLanguageAndItsTexts) {
  auto host = std::make_shared<test::FakeHostLanguage>();
  // Installed before the first change of locale, so that the fake records every notice.
  platform::current().hostLanguage = host;
  // The host's own English defaults are the app's English texts.
  EXPECT_EQ(hostTextsOf(buildSync(AppLocale::en)), platform::HostTexts{});

  settings().setLocale(AppLocale::en);  // start-up in the locale the app already has
  // Changing the device's locale does nothing by itself; the settings read it in the next call.
  test::fakePlatform().systemInfo->deviceLocale = {"zh", "", "CN"};
  settings().useDeviceLocale();
  settings().setLocale(AppLocale::en);
  auto told = host->told();
  // One notice for each of the three calls, including the first, which set the locale already in
  // force. The size is asserted because the entries are indexed below.
  ASSERT_EQ(told.size(), 3u);
  EXPECT_EQ(told[0].languageCode, "en");
  EXPECT_EQ(told[0].texts, platform::HostTexts{});
  EXPECT_EQ(told[1].languageCode, "zh");
  const auto& zh = told[1].texts;
  EXPECT_EQ(zh, hostTextsOf(buildSync(AppLocale::zh)));
  // The application's name is still a placeholder here, since the host puts it in when it has the
  // menu.
  EXPECT_EQ(zh.menuQuit, "退出 APP_NAME");
  EXPECT_EQ(zh.menuEdit, "编辑");
  EXPECT_EQ(zh.updateAvailableTitle, "有新版本可用");
  EXPECT_EQ(zh.updateLater, "稍后");
  EXPECT_EQ(zh.dialogCancel, "取消");
  EXPECT_EQ(zh.saveFileTitle, "保存文件");
  EXPECT_EQ(told[2].languageCode, "en");
  EXPECT_EQ(told[2].texts.menuQuit, "Quit APP_NAME");

  // Every host text differs between the languages (none left in English).
  for (auto key : kTranslationKeys) {
    if (!std::string_view(key).starts_with("host_")) continue;
    EXPECT_NE(buildSync(AppLocale::en)[key], buildSync(AppLocale::zh)[key]) << key;
  }
}

TEST_F(TranslationsTest, TablesMustNameEveryKeyOnce) {
  // One entry alone leaves all other keys without a text, which the constructor refuses.
  EXPECT_THROW(Translations(AppLocale::en, {{"ok", "x"}}), std::logic_error);
  std::vector<Translations::Entry> all;
  for (auto k : kTranslationKeys) all.push_back({k, "x"});
  EXPECT_NO_THROW(Translations(AppLocale::en, all));
  // The table is now complete, with one key named twice.
  all.push_back({"ok", "again"});
  EXPECT_THROW(Translations(AppLocale::en, all), std::logic_error);
  // Replaces the duplicate, so every known key is there once and only the unknown one can be the
  // reason for the exception.
  all.back() = {"unknown_key", "y"};
  EXPECT_THROW(Translations(AppLocale::en, all), std::logic_error);
}

TEST_F(TranslationsTest, LocaleNamesAndUtilities) {
  EXPECT_EQ(toString(AppLocale::zh), "AppLocale.zh");
  EXPECT_EQ(toString(AppLocale::en), "AppLocale.en");
  EXPECT_EQ(languageCode(AppLocale::zh), "zh");
  const auto& utils = AppLocaleUtils::instance();
  EXPECT_EQ(utils.baseLocale(), AppLocale::en);
  EXPECT_THAT(utils.locales(), ::testing::ElementsAre(AppLocale::en, AppLocale::zh));
  auto supported = utils.supportedLocales();
  ASSERT_EQ(supported.size(), 2u);
  EXPECT_EQ(supported[0].languageCode, "en");
  EXPECT_EQ(supported[1].languageCode, "zh");
  // build is a coroutine, so the test runner has to drive it to its end. Comparing addresses then
  // shows that both ways give the same table, not a copy.
  const auto* built = test::run([]() -> Task<const Translations*> { co_return co_await build(AppLocale::zh); });
  EXPECT_EQ(built, &buildSync(AppLocale::zh));
}

TEST_F(TranslationsTest, DeviceLanguageDecides) {
  struct Case {
    platform::DeviceLocale device;
    AppLocale expected;
  } cases[] = {
      {{"zh", "Hant", "TW"}, AppLocale::zh},
      {{"zh", "", "CN"}, AppLocale::zh},
      {{"zh", "", ""}, AppLocale::zh},
      {{"ZH", "", "HK"}, AppLocale::zh},
      {{"fr", "", "FR"}, AppLocale::en},
      {{"en", "", "CN"}, AppLocale::en},
      {{"", "", ""}, AppLocale::en},
  };
  // The language code alone decides, in any case: ZH with country HK gives zh, while en with
  // country CN stays en. Other languages and an empty locale fall back to the base locale, en.
  for (const auto& c : cases) {
    test::fakePlatform().systemInfo->deviceLocale = c.device;
    EXPECT_EQ(settings().useDeviceLocale(), c.expected) << c.device.languageCode << "-" << c.device.countryCode;
    EXPECT_EQ(settings().currentLocale(), c.expected);
    EXPECT_TRUE(settings().followsDeviceLocale());
  }
  const auto& utils = AppLocaleUtils::instance();
  EXPECT_EQ(utils.parse("zh-Hant-TW"), AppLocale::zh);
  EXPECT_EQ(utils.parse("zh_CN"), AppLocale::zh);
  EXPECT_EQ(utils.parse("fr"), AppLocale::en);
  // The whole language part must match, so a longer code that merely begins with zh is not
  // Chinese.
  EXPECT_EQ(utils.parse("zhx"), AppLocale::en);
}

TEST_F(TranslationsTest, SwitchingLocaleChangesTAndNotifiesListeners) {
  EXPECT_EQ(settings().currentLocale(), AppLocale::en);
  EXPECT_EQ(t().ok(), "Confirm");
  std::vector<AppLocale> seen;
  // The listener writes into a local variable, and its id is the means of removing it again.
  auto id = settings().addListener([&](AppLocale l) { seen.push_back(l); });

  test::fakePlatform().systemInfo->deviceLocale = {"zh", "Hans", "CN"};
  settings().useDeviceLocale();
  EXPECT_EQ(t().ok(), "确认");
  EXPECT_EQ(t()["sync_status_syncing"], "同步中");
  EXPECT_EQ(settings().setLocale(AppLocale::zh), AppLocale::zh);  // no change, no notice
  // The explicit choice changed no text, yet it ends following the device.
  EXPECT_FALSE(settings().followsDeviceLocale());
  settings().setLocale(AppLocale::en);
  EXPECT_EQ(t().sync_status_syncing(), "Syncing");
  // Three calls so far but two entries, because the repeated zh was not announced.
  EXPECT_THAT(seen, ::testing::ElementsAre(AppLocale::zh, AppLocale::en));

  settings().removeListener(id);
  // A real change after the removal: the count stays at 2 only if the listener is gone.
  settings().setLocale(AppLocale::zh);
  EXPECT_EQ(seen.size(), 2u);
}

}  // namespace
}  // namespace vellari
