#include "utils/shared_perf.h"

#include "runtime/async.h"
#include "services/pathservice/local.h"
#include "support/deep_json.h"
#include "support/core/fake_platform.h"
#include "support/test_env.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace vellari {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

const bool kResetRegistered = (test::addSingletonReset(&resetPrefsForTests),
                               test::addSingletonReset([] { localPathService().resetForTests(); }),
                               true);

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

using test::modeOf;

std::vector<fs::path> asideFiles(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().rfind("app_preferences.json.corrupt-", 0) == 0) out.push_back(e.path());
  }
  return out;
}

std::optional<std::string> getString(const std::string& key) {
  return test::run([key]() -> Task<std::optional<std::string>> {
    auto v = co_await getPrefStringValue(key);
    co_return v;
  });
}

void setString(const std::string& key, const std::string& value) {
  test::run([key, value]() -> Task<void> { co_await setPrefStringValue(key, value); });
}

constexpr int kWriters = 40;

class SharedPerfTest : public test::AppTest {
 protected:
  fs::path prefsFile() const { return appSupport() / "app_preferences.json"; }
};

TEST_F(SharedPerfTest, NoFileMeansNothingStoredAndTheFirstSetterCreatesAPrivateFile) {
  EXPECT_EQ(getString("app_locale"), std::nullopt);
  EXPECT_EQ(test::run([]() -> Task<std::optional<std::int64_t>> {
              auto v = co_await getPrefIntValue("device_auth_cache_until_u1");
              co_return v;
            }),
            std::nullopt);
  EXPECT_EQ(test::run([]() -> Task<std::string> {
              std::string uid = co_await getCurrentUid();
              co_return uid;
            }),
            "localuser");
  EXPECT_EQ(test::run([]() -> Task<std::optional<WindowSizeValue>> {
              auto v = co_await getWindowSize();
              co_return v;
            }).has_value(),
            false);
  EXPECT_FALSE(fs::exists(prefsFile()));

  setString("current_uid", "u1");
  EXPECT_EQ(readFile(prefsFile()), R"({"current_uid":"u1"})");
  EXPECT_EQ(modeOf(prefsFile()), 0600u);
  EXPECT_EQ(test::run([]() -> Task<std::string> {
              std::string uid = co_await getCurrentUid();
              co_return uid;
            }),
            "u1");
}

TEST_F(SharedPerfTest, KeysKeepTheirPlaceAndNewKeysGoToTheEnd) {
  writeFile(prefsFile(), R"({"b":"1","a":"2","n":null})");
  EXPECT_EQ(getString("n"), std::nullopt);  // null reads as absent
  setString("a", "3");
  setString("c", "ü \"q\"\n");
  test::run([]() -> Task<void> { co_await setPrefIntValue("device_auth_cache_until_u1", 1700000000123); });
  EXPECT_EQ(readFile(prefsFile()),
            "{\"b\":\"1\",\"a\":\"3\",\"n\":null,\"c\":\"ü \\\"q\\\"\\n\","
            "\"device_auth_cache_until_u1\":1700000000123}");
  auto keys = test::run([]() -> Task<std::vector<std::string>> {
    auto k = co_await getPrefKeys();
    co_return k;
  });
  EXPECT_EQ(keys, (std::vector<std::string>{"b", "a", "n", "c", "device_auth_cache_until_u1"}));
  test::run([]() -> Task<void> {
    co_await removePrefValue("a");
    co_await removePrefValue("never-set");
  });
  EXPECT_EQ(readFile(prefsFile()),
            "{\"b\":\"1\",\"n\":null,\"c\":\"ü \\\"q\\\"\\n\",\"device_auth_cache_until_u1\":1700000000123}");
}

TEST_F(SharedPerfTest, AValueOfTheOtherKindIsATypeError) {
  writeFile(prefsFile(), R"({"num":5,"text":"5","flag":true})");
  EXPECT_THROW(getString("num"), PrefTypeError);
  EXPECT_THROW(getString("flag"), PrefTypeError);
  EXPECT_THROW(test::run([]() -> Task<void> { co_await getPrefIntValue("text"); }), PrefTypeError);
  EXPECT_EQ(test::run([]() -> Task<std::optional<std::int64_t>> {
              auto v = co_await getPrefIntValue("num");
              co_return v;
            }),
            5);
}

TEST_F(SharedPerfTest, AnEmptyFileHoldsNoSettingsWithoutAMessage) {
  writeFile(prefsFile(), "");
  testing::internal::CaptureStdout();
  EXPECT_EQ(getString("app_locale"), std::nullopt);
  setString("app_locale", "zh");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "");
  EXPECT_EQ(readFile(prefsFile()), R"({"app_locale":"zh"})");
  EXPECT_TRUE(asideFiles(appSupport()).empty());
}

TEST_F(SharedPerfTest, AnUnreadableFileIsReportedAndKeptAsideBeforeTheFirstSave) {
  struct Case {
    const char* name;
    std::string content;
  };
  const Case cases[] = {
      {"a JSON list", R"(["current_uid","u1"])"},
      {"broken JSON", R"({"current_uid":"u1")"},
      {"a JSON text", R"("hello")"},
      {"bad UTF-8", "{\"current_uid\":\"\xff\xfe\"}"},
      {"nested too deep", R"({"current_uid":"u1","x":)" + test::deepArrayText(100000) + "}"},
      {"a number out of range", R"({"current_uid":"u1","n":1e999})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    resetPrefsForTests();
    for (const auto& f : asideFiles(appSupport())) fs::remove(f);
    writeFile(prefsFile(), c.content);
    testing::internal::CaptureStdout();
    EXPECT_EQ(getString("current_uid"), std::nullopt);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, StartsWith("CustomPrefs init error: "));
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
    // Reading does not touch the file; the first save keeps it aside.
    EXPECT_EQ(readFile(prefsFile()), c.content);
    setString("app_locale", "en");
    setString("window_size", "1000.0,740.0");
    EXPECT_EQ(readFile(prefsFile()), R"({"app_locale":"en","window_size":"1000.0,740.0"})");
    auto aside = asideFiles(appSupport());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(readFile(aside[0]), c.content);
  }
  // Printed directly, not through the logger: nothing reaches crash reporting.
  EXPECT_TRUE(test::fakePlatform().crashReporter->events().empty());
}

TEST_F(SharedPerfTest, ADirectoryInPlaceOfTheFileIsKeptAsideToo) {
  fs::create_directories(prefsFile() / "inner");
  testing::internal::CaptureStdout();
  setString("app_locale", "en");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, StartsWith("CustomPrefs init error: "));
  EXPECT_EQ(readFile(prefsFile()), R"({"app_locale":"en"})");
  auto aside = asideFiles(appSupport());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_TRUE(fs::is_directory(aside[0] / "inner"));
}

TEST_F(SharedPerfTest, TheFileIsReplacedWholeAndMadePrivate) {
  writeFile(prefsFile(), R"({"app_locale":"en"})");
  fs::permissions(prefsFile(), fs::perms(0644));
  // A second name for the old file shows whether it was rewritten in place.
  fs::create_hard_link(prefsFile(), appSupport() / "old-name");
  setString("app_locale", "zh");
  EXPECT_EQ(readFile(prefsFile()), R"({"app_locale":"zh"})");
  EXPECT_EQ(readFile(appSupport() / "old-name"), R"({"app_locale":"en"})");
  EXPECT_EQ(modeOf(prefsFile()), 0600u);
  for (const auto& e : fs::directory_iterator(appSupport())) {
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
  }
}

// A save whose text the file holds already, private, leaves the file as it
// is; any other file is replaced as always.
TEST_F(SharedPerfTest, ASaveOfTheTextTheFileHoldsLeavesTheFileAsItIs) {
  setString("app_locale", "en");
  const std::string text = readFile(prefsFile());
  ASSERT_EQ(text, R"({"app_locale":"en"})");
  fs::create_hard_link(prefsFile(), appSupport() / "same-file");
  setString("app_locale", "en");
  EXPECT_TRUE(fs::equivalent(prefsFile(), appSupport() / "same-file"));
  // Readable by others: made private again by a replacement.
  fs::permissions(prefsFile(), fs::perms(0644));
  setString("app_locale", "en");
  EXPECT_FALSE(fs::equivalent(prefsFile(), appSupport() / "same-file"));
  EXPECT_EQ(modeOf(prefsFile()), 0600u);
  EXPECT_EQ(readFile(prefsFile()), text);
  fs::remove(appSupport() / "same-file");
  fs::create_hard_link(prefsFile(), appSupport() / "same-file");
  setString("app_locale", "zh");
  EXPECT_FALSE(fs::equivalent(prefsFile(), appSupport() / "same-file"));
  EXPECT_EQ(readFile(prefsFile()), R"({"app_locale":"zh"})");
  EXPECT_EQ(readFile(appSupport() / "same-file"), text);
}

TEST_F(SharedPerfTest, AFailedSaveIsReportedAndTheValueStaysInMemory) {
  EXPECT_EQ(getString("app_locale"), std::nullopt);  // loaded: no file
  fs::create_directories(prefsFile() / "blocker");   // the rename cannot replace it
  testing::internal::CaptureStdout();
  setString("app_locale", "zh");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, StartsWith("CustomPrefs save error: "));
  EXPECT_EQ(getString("app_locale"), "zh");
  for (const auto& e : fs::directory_iterator(appSupport())) {
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
  }
}

TEST_F(SharedPerfTest, WithoutADirectoryTheStoreWorksInMemory) {
  test::fakePlatform().systemInfo->failAppSupport = true;
  testing::internal::CaptureStdout();
  setString("app_locale", "zh");
  EXPECT_EQ(getString("app_locale"), "zh");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, StartsWith("CustomPrefs init error: "));
  EXPECT_THAT(out, Not(HasSubstr("save error")));
  EXPECT_FALSE(fs::exists(prefsFile()));
}

TEST_F(SharedPerfTest, ABurstOfConcurrentSetsSharesOneLoadAndEndsWithTheLatestMap) {
  writeFile(prefsFile(), R"({"kept":"yes"})");
  test::run([]() -> Task<void> {
    auto exec = co_await asio::this_coro::executor;
    auto done = std::make_shared<AsyncEvent>();
    auto left = std::make_shared<int>(kWriters);
    for (int i = 0; i < kWriters; ++i) {
      // Several writers share keys, so the order of the saves matters.
      std::string key = "k" + std::to_string(i % 7);
      std::string value = "v" + std::to_string(i);
      asio::co_spawn(exec, setPrefStringValue(key, value), [done, left](std::exception_ptr e) {
        EXPECT_FALSE(e);
        if (--*left == 0) done->set();
      });
    }
    co_await done->wait();
  });
  EXPECT_EQ(test::fakePlatform().systemInfo->appSupportLookups, 1);
  Json expected = Json::object();
  expected["kept"] = "yes";
  for (int i = 0; i < kWriters; ++i) expected["k" + std::to_string(i % 7)] = "v" + std::to_string(i);
  EXPECT_EQ(readFile(prefsFile()), expected.dump());
}

TEST_F(SharedPerfTest, RemovingAnAccountRemovesItsKeysOnly) {
  const std::vector<std::string> removed = {
      "u1_webview__theme",        "auth_tokenu1",       "webview__auth_token_u1", "sync_last_time_u1",
      "sync_storage_size_u1",     "sync_manifest_u1_0", "sync_manifest_u1_42",    "device_auth_cache_until_u1",
      "webview__draft_u1_latest",
  };
  const std::vector<std::string> kept = {
      "current_uid",          "app_locale",           "window_size",           "config_storage",
      "u10_webview__theme",   "auth_tokenu10",        "webview__auth_token_u10", "sync_last_time_u10",
      "sync_manifest_u10_0",  "sync_manifest_u2_u1",  "device_auth_cache_until_u10", "webview__theme",
      "u2_webview__theme_u1", "xu1_webview__x",       "webview__u1x",
  };
  Json file = Json::object();
  for (const auto& k : kept) file[k] = "v";
  file["current_uid"] = "u1";
  for (const auto& k : removed) file[k] = "v";
  file["device_auth_cache_until_u1"] = 1700000000000;
  writeFile(prefsFile(), file.dump());
  test::run([]() -> Task<void> { co_await removeUserRelatedPrefValues("u1"); });
  Json after = Json::parse(readFile(prefsFile()));
  for (const auto& k : removed) EXPECT_FALSE(after.contains(k)) << k;
  for (const auto& k : kept) EXPECT_TRUE(after.contains(k)) << k;
  EXPECT_EQ(after["current_uid"], "u1");
}

TEST(PrefKeyBelongsToUser, MatchesTheIdOnlyAsAWhole) {
  struct Case {
    std::string key;
    std::string uid;
    bool belongs;
  };
  const Case cases[] = {
      // Deleting account "4" leaves account "42"'s keys.
      {"4_webview__x", "4", true},
      {"42_webview__x", "4", false},
      {"42_webview__x_4", "4", false},
      {"auth_token4", "4", true},
      {"auth_token42", "4", false},
      {"webview__auth_token_4", "4", true},
      {"webview__auth_token_42", "4", false},
      {"sync_manifest_4_0", "4", true},
      {"sync_manifest_42_4", "4", false},
      {"sync_manifest_42_0", "4", false},
      {"sync_last_time_4", "4", true},
      {"sync_last_time_42", "4", false},
      {"sync_storage_size_42", "4", false},
      {"device_auth_cache_until_24", "4", false},
      // Ids that hold "_" or look like parts of the key's own words.
      {"a_b_webview__x", "a_b", true},
      {"sync_last_time_time", "time", true},
      {"sync_storage_size_u1", "size", false},
      {"current_uid", "uid", false},
      {"app_locale", "locale", false},
      {"window_size", "size", false},
      {"anything", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(prefKeyBelongsToUser(c.key, c.uid), c.belongs) << c.key << " / " << c.uid;
  }
}

TEST_F(SharedPerfTest, WindowSizeIsStoredAsShortestDecimalsAndReadBack) {
  test::run([]() -> Task<void> {
    WindowSizeValue size{1200, 800};
    co_await updateWindowSize(size);
  });
  EXPECT_EQ(readFile(prefsFile()), R"({"window_size":"1200.0,800.0"})");
  auto size = test::run([]() -> Task<std::optional<WindowSizeValue>> {
    auto v = co_await getWindowSize();
    co_return v;
  });
  ASSERT_TRUE(size);
  EXPECT_EQ(size->width, 1200);
  EXPECT_EQ(size->height, 800);

  struct Read {
    std::string stored;
    std::optional<std::pair<double, double>> expected;
  };
  const Read reads[] = {
      {"1200,800", std::pair{1200.0, 800.0}},
      {"1000.5,740.25", std::pair{1000.5, 740.25}},
      {" 1200 , 800 ", std::pair{1200.0, 800.0}},
      {"1200,800,3", std::pair{1200.0, 800.0}},
      {"1e3,7.4e2", std::pair{1000.0, 740.0}},
      {"", std::nullopt},
      {"1200", std::nullopt},
      {"1200,", std::nullopt},
      {",800", std::nullopt},
      {"1200;800", std::nullopt},
      {"wide,tall", std::nullopt},
      {"12px,800", std::nullopt},
      {"NaN,800", std::nullopt},
  };
  for (const auto& r : reads) {
    setString("window_size", r.stored);
    auto got = test::run([]() -> Task<std::optional<WindowSizeValue>> {
      auto v = co_await getWindowSize();
      co_return v;
    });
    ASSERT_EQ(got.has_value(), r.expected.has_value()) << r.stored;
    if (got) {
      EXPECT_EQ(got->width, r.expected->first) << r.stored;
      EXPECT_EQ(got->height, r.expected->second) << r.stored;
    }
  }
  test::run([]() -> Task<void> { co_await setPrefIntValue("window_size", 5); });
  EXPECT_FALSE(test::run([]() -> Task<std::optional<WindowSizeValue>> {
    auto v = co_await getWindowSize();
    co_return v;
  }));
}

TEST(FormatWindowSize, WritesTheShortestTextThatReadsBack) {
  const std::pair<WindowSizeValue, std::string> cases[] = {
      {{1000, 740}, "1000.0,740.0"},
      {{1000.5, 740.25}, "1000.5,740.25"},
      {{0.1, 1.0 / 3}, "0.1,0.3333333333333333"},
      {{0, -12}, "0.0,-12.0"},
      {{1e21, 1e-7}, "1e+21,1e-7"},
  };
  for (const auto& [size, text] : cases) EXPECT_EQ(formatWindowSize(size), text);
}

}  // namespace
}  // namespace vellari
