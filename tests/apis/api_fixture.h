// Shared set-up of the web-service tests: a fake web service, a packaged
// configuration in a private assets directory pointing at it, and the current
// account "u1" with a token record.
#pragma once

#include "apis/api/api.h"
#include "apis/config/config.h"
#include "constants/app_constants.h"
#include "support/core/fake_platform.h"
#include "support/core/fake_web_service.h"
#include "support/test_env.h"
#include "utils/shared_perf.h"

#include <cstdlib>
#include <fstream>

namespace vellari::test {

// SetUp leaves the assets directory without a packaged configuration and the preferences without
// an account, so a test calls packageFakeService() or writePackaged(), and signIn() if it needs a
// user, before the code under test reads them.
class ApiTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    assets_ = std::make_unique<TempDir>();
    std::filesystem::create_directories(assets_->path() / "config");
    setenv("VELLARI_ASSETS_DIR", assets_->str().c_str(), 1);
    // The service has to exist before its url() and origin() are read below. serviceOptions() is
    // called here rather than in a constructor, so a derived fixture's override takes effect.
    service_ = std::make_unique<FakeWebService>(appSupport() / "channel", serviceOptions());
    setAppConfigUrlForTests(service_->url("/config/v1/config.json"));
    // Version 0 ranks below the default version 1 of packageFakeService(), so the packaged
    // configuration wins until a test serves a higher one.
    service_->setConfig(Json{{"version", 0}, {"api_prefix", service_->origin()}});
  }
  void TearDown() override {
    service_.reset();
    // The URL override and the environment variable are process-wide and would otherwise leak into
    // the next test.
    setAppConfigUrlForTests(std::nullopt);
    unsetenv("VELLARI_ASSETS_DIR");
    assets_.reset();
    AppTest::TearDown();
  }
  virtual FakeWebServiceOptions serviceOptions() { return {}; }

  void writeAsset(const std::string& name, const std::string& text) {
    std::ofstream(assets_->path() / "config" / name) << text;
  }
  void writePackaged(Json config) { writeAsset("config.json", config.dump()); }
  // A packaged configuration whose service addresses are the fake's.
  void packageFakeService(int version = 1) {
    writePackaged(Json{{"version", version}, {"api_prefix", service_->origin()},
                       {"us_api_prefix", service_->origin()}});
  }
  void setPref(const std::string& key, const std::string& value) {
    run([key, value]() -> Task<void> { co_await setPrefStringValue(key, value); });
  }
  std::optional<std::string> pref(const std::string& key) {
    return run([key]() -> Task<std::optional<std::string>> {
      auto v = co_await getPrefStringValue(key);
      co_return v;
    });
  }
  void signIn(const std::string& access, const std::string& refresh) {
    setPref("current_uid", "u1");
    setPref("webview__auth_token_u1",
            Json{{"access_token", access}, {"refresh_token", refresh}, {"expires_in", 3600}}.dump());
    // The fake gets the same pair as the stored record, so the client and the service start out in
    // agreement.
    service_->setTokens(access, refresh);
  }
  static void useRegion(bool mainland) {
    auto& info = *fakePlatform().systemInfo;
    info.deviceLocale = mainland ? platform::DeviceLocale{"zh", "", "CN"}
                                 : platform::DeviceLocale{"en", "", "US"};
    info.platformLocaleName = mainland ? "zh_CN" : "en_US";
    // The reset follows both locale changes, so that the region is worked out again from the new
    // values.
    resetAppConstantsForTest();
  }

  std::unique_ptr<TempDir> assets_;
  std::unique_ptr<FakeWebService> service_;
};

}  // namespace vellari::test
