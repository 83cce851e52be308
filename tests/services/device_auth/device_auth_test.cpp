/*
 * Checks when DeviceAuth asks the user and when it relies on a remembered success. The remembered
 * state is a single time in milliseconds, kept in the preferences under a key made from the
 * account id, and the tests read and plant it directly. A fake authenticator stands in for the
 * platform: it counts prompts and can refuse, wait, fail or be unavailable. A call thus runs from
 * the stored time to the fake and, after a success, back to the stored time, and the tests look at
 * both ends.
 */
#include "services/device_auth/device_auth.h"

#include "services/pathservice/local.h"
#include "support/core/fake_device_auth.h"
#include "support/test_env.h"
#include "utils/clock.h"
#include "utils/shared_perf.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

namespace vellari {
namespace {

using boost::asio::experimental::awaitable_operators::operator&&;
using boost::asio::experimental::awaitable_operators::operator||;

// Preferences and the path service are shared by the whole process, so they are reset on both
// sides of a test; a time remembered in one test would otherwise spare the next one its prompt.
class DeviceAuthTest : public test::AppTest {
 protected:
  void SetUp() override {
    test::AppTest::SetUp();
    resetPrefsForTests();
    localPathService().resetForTests();
    fake = test::installFakeDeviceAuth();
  }
  void TearDown() override {
    resetPrefsForTests();
    localPathService().resetForTests();
    test::AppTest::TearDown();
  }
  bool check(std::int64_t seconds, bool onlyCheck, bool useCache, std::string uid = "u1") {
    // Mind the order: the helper takes the account last so that it can default to "u1", while
    // checkAuthWithCache expects it before useCache.
    return test::run([this, seconds, onlyCheck, uid, useCache]() {
      return auth.checkAuthWithCache(seconds, onlyCheck, uid, useCache);
    });
  }
  std::optional<std::int64_t> until(std::string uid = "u1") {
    return test::run([uid]() { return getPrefIntValue(DeviceAuth::cacheKey(uid)); });
  }
  // Writes the entry without going through DeviceAuth, which is how the tests set up entries that
  // are valid or have run out.
  void setUntil(std::int64_t value, std::string uid = "u1") {
    test::run([value, uid]() { return setPrefIntValue(DeviceAuth::cacheKey(uid), value); });
  }

  DeviceAuth auth;
  std::shared_ptr<test::FakeDeviceAuthenticator> fake;
};

// Each row fixes the entry, the two flags and the answer of the user, and states the result, the
// number of prompts and whether a new time was stored.
TEST_F(DeviceAuthTest, CheckAuthWithCacheTable) {
  // state: the cache entry before the call (none, valid, run out).
  enum class Entry { none, valid, expired };
  struct Case {
    const char* name;
    Entry entry;
    bool onlyCheck;
    bool useCache;
    bool promptResult;
    std::int64_t seconds;
    bool expected;
    int prompts;
    bool entryRenewed;  // a new "until" at about now + seconds
  };
  // The less obvious rows: onlyCheck reads the entry even with useCache false and does not prompt;
  // useCache false prompts in spite of a valid entry; zero or negative seconds still return true
  // after a prompt but store nothing.
  const Case cases[] = {
      {"prompt and remember", Entry::none, false, true, true, 60, true, 1, true},
      {"valid entry, no prompt", Entry::valid, false, true, true, 60, true, 0, false},
      {"run-out entry prompts again", Entry::expired, false, true, true, 60, true, 1, true},
      {"only check, none", Entry::none, true, true, true, 60, false, 0, false},
      {"only check, valid", Entry::valid, true, false, true, 60, true, 0, false},
      {"only check, run out", Entry::expired, true, true, true, 60, false, 0, false},
      {"useCache false prompts and extends", Entry::valid, false, false, true, 600, true, 1, true},
      {"refused, nothing stored", Entry::none, false, true, false, 60, false, 1, false},
      {"zero seconds: not remembered", Entry::none, false, true, true, 0, true, 1, false},
      {"negative seconds: not remembered", Entry::none, false, true, true, -5, true, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Dropping the loaded preferences is not enough, as they would be read again from the file;
    // the file has to go as well.
    resetPrefsForTests();
    std::filesystem::remove(appSupport() / "app_preferences.json");
    // A new fake for each row starts the prompt count at zero.
    fake = test::installFakeDeviceAuth();
    fake->result = c.promptResult;
    const std::int64_t now = DeviceAuth::nowMillis();
    std::optional<std::int64_t> before;
    // The planted entry has 30 seconds left. The row that extends asks for 600, so the old value
    // now + 30000 cannot pass the check against now + 600000.
    if (c.entry == Entry::valid) before = now + 30'000;
    if (c.entry == Entry::expired) before = now - 1;
    if (before) setUntil(*before);

    EXPECT_EQ(check(c.seconds, c.onlyCheck, c.useCache), c.expected);
    EXPECT_EQ(fake->prompts(), c.prompts);
    auto after = until();
    if (c.entryRenewed) {
      ASSERT_TRUE(after.has_value());
      // The real clock moves during the call, so the stored time is only bounded: no earlier than
      // now + seconds taken before the call, no later than the same sum taken after it.
      EXPECT_GE(*after, now + c.seconds * 1000);
      EXPECT_LE(*after, DeviceAuth::nowMillis() + c.seconds * 1000);
    } else {
      // Covers both cases: no entry stays no entry, and an entry that was not renewed keeps its
      // exact value, even one that has run out.
      EXPECT_EQ(after, before);
    }
  }
}

// With the clock held by the test, the end of the remembered time can be checked to the
// millisecond.
TEST_F(DeviceAuthTest, RememberedAuthRunsOutOnTheClock) {
  ClockOverride clock(std::chrono::sys_days{std::chrono::year{2030} / 1 / 1});
  ASSERT_TRUE(check(60, false, true));
  EXPECT_EQ(until(), Clock::nowMillis() + 60'000);
  // At 59999 of 60000 ms the entry still counts; one more millisecond makes now equal to the
  // stored time, and the entry is over. The end is therefore exclusive.
  clock.advance(std::chrono::milliseconds(59'999));
  EXPECT_TRUE(check(60, true, true));
  EXPECT_EQ(fake->prompts(), 1);
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_FALSE(check(60, true, true));
  // The failed check was an only-check, so the count stays at the single prompt from the start.
  EXPECT_EQ(fake->prompts(), 1);
}

// Two ways of having nothing to ask with: an authenticator that reports itself unavailable, and
// none installed. Both return false and store no entry.
TEST_F(DeviceAuthTest, NoAuthenticatorOrUnavailableGivesFalseWithoutPrompt) {
  fake->available = false;
  EXPECT_FALSE(check(60, false, true));
  EXPECT_EQ(fake->prompts(), 0);
  platform::current().deviceAuth = nullptr;
  EXPECT_FALSE(check(60, false, true));
  EXPECT_EQ(until(), std::nullopt);
}

TEST_F(DeviceAuthTest, PlatformErrorsAndCancelGiveFalse) {
  // Errors from the platform do not reach the caller; they turn into false, and as no success took
  // place nothing is remembered.
  for (const char* code : {"CANCELED", "NotAvailable"}) {
    fake->errorCode = code;
    EXPECT_FALSE(check(60, false, true)) << code;
  }
  EXPECT_EQ(until(), std::nullopt);
}

TEST_F(DeviceAuthTest, ParallelCallsForOneAccountShareOnePrompt) {
  // The delay keeps the first prompt open while the other two calls arrive; without it they could
  // find a finished result and prove nothing about sharing.
  fake->delay = std::chrono::milliseconds(50);
  auto results = test::run([this]() -> Task<std::tuple<bool, bool, bool>> {
    // The && operator runs the three calls side by side and collects their results. The middle one
    // has useCache false, and it too joins the open prompt instead of starting another.
    auto r = co_await (auth.checkAuthWithCache(60, false, "u1", true) &&
                       auth.checkAuthWithCache(60, false, "u1", false) &&
                       auth.checkAuthWithCache(60, false, "u1", true));
    co_return r;
  });
  EXPECT_EQ(results, std::make_tuple(true, true, true));
  EXPECT_EQ(fake->prompts(), 1);
  // Another account has its own prompt, and a later call after the shared
  // one ended is served from the cache.
  EXPECT_TRUE(check(60, false, true, "u2"));
  EXPECT_TRUE(check(60, false, true));
  // One shared prompt for u1 plus one for u2; the last call for u1 added none.
  EXPECT_EQ(fake->prompts(), 2);
}

TEST_F(DeviceAuthTest, ARememberedSuccessSurvivesARestart) {
  EXPECT_TRUE(check(60, false, true));
  resetPrefsForTests();  // the settings are read from the file again
  // A new object has nothing in memory, so its answer without a prompt can come only from the
  // stored settings.
  DeviceAuth afterRestart;
  bool ok = test::run([&afterRestart]() { return afterRestart.checkAuthWithCache(60, false, "u1", true); });
  EXPECT_TRUE(ok);
  EXPECT_EQ(fake->prompts(), 1);
}

}  // namespace
}  // namespace vellari
