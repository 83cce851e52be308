/*
 * Checks host rules that need no window: which addresses belong to the application's origin, how
 * that origin is written into the bridge scripts, how a locale name is split, and how owner
 * authentication fails without a system bus. The first three compare returned values with tables
 * or expected fragments. The last is asynchronous, so the test itself turns the GLib main context
 * until the callback has filled a promise.
 */
#include "bridge_scripts.h"
#include "origin_check.h"
#include "platform_gtk.h"

#include <gtest/gtest.h>

#include <glib.h>

#include <cstdlib>
#include <future>

namespace vellari::host {
namespace {

TEST(OriginCheck, OnlyTheSameSchemeHostAndPort) {
  const std::string origin = "http://127.0.0.1:50123";
  // Two refused cases contain the whole origin as text, one in its query and one as the start of a
  // longer host name, so neither a substring nor a prefix comparison would pass.
  const std::pair<const char*, bool> cases[] = {
      {"http://127.0.0.1:50123/", true},
      {"http://127.0.0.1:50123/?os=macos&x=1#frag", true},
      {"HTTP://127.0.0.1:50123/deep/path", true},
      {"http://127.0.0.1:50124/", false},
      {"https://127.0.0.1:50123/", false},
      {"http://localhost:50123/", false},
      {"http://127.0.0.1/", false},
      {"http://user@127.0.0.1:50123/", false},
      {"http://evil.example/?u=http://127.0.0.1:50123/", false},
      {"http://127.0.0.1:50123.evil.example/", false},
      {"about:blank", false},
      {"data:text/html,hi", false},
      {"", false},
  };
  for (auto [url, want] : cases) EXPECT_EQ(urlIsOnOrigin(url, origin), want) << url;
  // A missing port counts as the scheme's default, here 80, and an empty origin matches no
  // address.
  EXPECT_TRUE(urlIsOnOrigin("http://example.com/", "http://example.com:80"));
  EXPECT_FALSE(urlIsOnOrigin("http://127.0.0.1:50123/", ""));
}

TEST(BridgeScripts, CarryTheOriginAsALiteralAndGuardOnIt) {
  // The quote in this origin would end the script's string literal early. Both scripts must escape
  // it, so that the alert stays text inside the constant.
  std::string evil = "http://127.0.0.1:1\"; alert(1); \"";
  for (const auto& script : {relayScript(evil, {"execPageActions"}), pageShimScript(evil, {"execPageActions"})}) {
    EXPECT_NE(script.find(R"(const ORIGIN = "http://127.0.0.1:1\"; alert(1); \"";)"), std::string::npos);
    EXPECT_NE(script.find("window.top !== window || window.location.origin !== ORIGIN"), std::string::npos);
    // A marker still present would mean the template was not filled in.
    EXPECT_EQ(script.find("%ORIGIN%"), std::string::npos);
    EXPECT_EQ(script.find("%NAMES%"), std::string::npos);
  }
  // The relay accepts messages only from its own window.
  EXPECT_NE(relayScript("http://x:1", {}).find("e.source !== window || e.origin !== ORIGIN"), std::string::npos);
}

TEST(LocaleName, SplitsLanguageScriptAndCountry) {
  struct Case {
    const char* name;
    const char* lang;
    const char* script;
    const char* country;
  };
  // The encoding after the dot and the modifier after @ are dropped, a lower-case country is
  // raised to CN, and C and POSIX name no language.
  const Case cases[] = {
      {"zh_CN.UTF-8", "zh", "", "CN"},   {"en-US", "en", "", "US"},     {"zh_Hant_TW", "zh", "Hant", "TW"},
      {"sr_RS@latin", "sr", "", "RS"},   {"de", "de", "", ""},          {"C", "", "", ""},
      {"POSIX", "", "", ""},             {"", "", "", ""},              {"zh_cn", "zh", "", "CN"},
  };
  for (const auto& c : cases) {
    auto l = parseLocaleName(c.name);
    EXPECT_EQ(l.languageCode, c.lang) << c.name;
    EXPECT_EQ(l.scriptCode, c.script) << c.name;
    EXPECT_EQ(l.countryCode, c.country) << c.name;
  }
}

// Without polkit (no system bus here), authentication fails with an error of
// its own: it never reports success.
TEST(DeviceOwnerAuth, FailsClearlyWhenNoAuthorityAnswers) {
  // Must be set before the authenticator is created, so that its connection attempt meets the
  // missing socket.
  setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/vellari-test-bus", 1);
  PolkitDeviceAuthenticator auth;
  std::promise<std::pair<std::exception_ptr, bool>> result;
  auth.authenticate("Open secure documents", [&](std::exception_ptr e, bool ok) { result.set_value({e, ok}); });
  // polkit answers through the thread-default main context.
  auto future = result.get_future();
  // Waiting on the future alone would never end, because the answer is delivered by the context
  // this thread has to iterate. Each round waits up to 10 ms, then handles what is ready without
  // blocking.
  while (future.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
    g_main_context_iteration(nullptr, FALSE);
  }
  auto [error, ok] = future.get();
  EXPECT_FALSE(ok);
  ASSERT_TRUE(error);
  try {
    std::rethrow_exception(error);
  } catch (const platform::PlatformError& e) {
    EXPECT_EQ(e.code(), "auth_unavailable");
    EXPECT_NE(e.message().find("not available"), std::string::npos);
  }
}

}  // namespace
}  // namespace vellari::host
