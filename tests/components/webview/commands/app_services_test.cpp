// The app-services actions beyond the text cipher: fetching for the page,
// configuration, language, reloads, the window, toasts, the action sheet,
// addresses, the clipboard, saving files and device-owner authentication.
#include "components/webview/commands/app.h"

#include "apis/config/config.h"
#include "commands_test_support.h"
#include "i18n/strings.h"
#include "providers/app_refresh_provider.h"
#include "services/database/user.h"
#include "services/device_auth/device_auth.h"
#include "services/pathservice/local.h"
#include "support/core/fake_device_auth.h"
#include "support/core/fake_platform.h"
#include "support/core/fake_services.h"
#include "support/core/fake_sync_state.h"
#include "support/core/fake_updater.h"
#include "support/loopback_http_server.h"
#include "utils/shared_perf.h"
#include "utils/utils.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>

namespace vellari {
namespace {

namespace fs = std::filesystem;

// The error key is present and null on success. Tests compare whole replies, so a missing or extra
// key fails them too.
Json ok(Json data) { return Json{{"error", nullptr}, {"data", std::move(data)}}; }
// A few actions answer false instead of null beside their error, such as openUrl without an
// address; those tests pass data explicitly.
Json err(std::string error, Json data = nullptr) { return Json{{"error", std::move(error)}, {"data", std::move(data)}}; }

// Binary mode keeps line endings and control bytes as stored. A file that cannot be opened reads
// as an empty string, so a missing file shows up as a mismatch and not as an exception.
std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The temporary stream closes at the end of its statement, so the bytes are on disk before the
// next call reads them.
void writeAll(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// Drives execAppActions the way a page does and looks at the effects through fakes that stand in
// for the window, dialogs, clipboard, file picker and the rest. A test sets a fake's answer, makes
// the call, then checks both the reply and what the fake recorded.
class AppServicesTest : public test::CommandsDbTest {
 protected:
  void SetUp() override {
    CommandsDbTest::SetUp();
    fakes = test::installFakeServices();
  }
  // Wraps the single action in the array that the entry point takes. The state pointer is copied
  // at the time of the call, so a test can set syncState to null and the next call runs without a
  // holder.
  Json call(Json map) {
    auto state = syncState;
    return test::run([map, state]() { return execAppActions(Json::array({map}), state); });
  }
  // The directory of the current account's files.
  fs::path accountDir() {
    // The user id has to be known before the base path can be asked for. The lambda captures
    // nothing, so the coroutine has no closure it could outlive.
    return test::run([]() -> Task<std::string> {
      std::string uid = co_await getCurrentUid();
      std::string base = co_await localPathService().getBasePath(uid);
      co_return base;
    });
  }
  // Puts both halves of a page file in place: the database row, owned by the current user, and the
  // bytes under pages/<pageId>/assets/<assetId>. The type decides how the file is treated later;
  // the tests use secdocs for pages whose files are stored encrypted.
  void addPageWithFile(const std::string& pageId, const std::string& type, const std::string& assetId,
                       const std::string& bytes) {
    std::string uid = test::run([]() { return getCurrentUid(); });
    PageModel page = makePage(pageId, uid, std::nullopt, "with files");
    page.type = type;
    insertPage(page);
    writeAll(accountDir() / "pages" / pageId / "assets" / assetId, bytes);
  }
  // The ids are joined in without escaping, so a test can pass dots, slashes or percent codes
  // exactly as a page might send them.
  static std::string pageFileUrl(const std::string& pageId, const std::string& assetId) {
    return "/_vellari_pagelocalfile?pageId=" + pageId + "&assetId=" + assetId;
  }

  test::FakeServices fakes;
  std::shared_ptr<test::FakeSyncState> syncState = std::make_shared<test::FakeSyncState>();
};

// ---- fetchService

class FetchServiceTest : public AppServicesTest {
 protected:
  // Routes on the path alone and answers 404 for anything unlisted. The blank body holds only
  // white space, which separates the JSON reading, where it becomes null, from the text reading,
  // where it is kept.
  test::LoopbackHttpServer server{[](const test::LoopbackRequest& r) {
    if (r.path() == "/json") return test::LoopbackResponse::json(R"({"a":[1,2],"b":"x"})");
    if (r.path() == "/blank") return test::LoopbackResponse::text("  \n ");
    if (r.path() == "/text") return test::LoopbackResponse::text("plain body");
    return test::LoopbackResponse::text("missing", 404);
  }};
};

TEST_F(FetchServiceTest, AnswersAsTheResponseTypeAsks) {
  struct Case {
    std::string path;
    Json responseType;  // null: absent
    Json reply;
  };
  // An absent type means JSON. The type is compared trimmed and without regard to case, so "TEXT "
  // works, but an unsupported one is quoted back exactly as sent, spaces included. The last two
  // rows fix the order of the checks: the status is judged before the type, so a 404 with xml
  // reports the 404.
  const std::vector<Case> cases = {
      {"/json", nullptr, ok(Json{{"a", {1, 2}}, {"b", "x"}})},
      {"/json", "JSON", ok(Json{{"a", {1, 2}}, {"b", "x"}})},
      {"/blank", "json", ok(nullptr)},
      {"/json", "TEXT ", ok(R"({"a":[1,2],"b":"x"})")},
      {"/blank", "text", ok("  \n ")},
      {"/text", "xml", err("Exception: unsupported responseType: xml")},
      {"/text", " Xml ", err("Exception: unsupported responseType:  Xml ")},
      {"/missing", "text", err("Exception: fetchService failed: 404")},
      {"/missing", "xml", err("Exception: fetchService failed: 404")},
  };
  for (const auto& c : cases) {
    Json map{{"action", "fetchService"}, {"url", server.url(c.path)}};
    // Leaving the key out is a different input from sending null, and the null in the table stands
    // for the former.
    if (!c.responseType.is_null()) map["responseType"] = c.responseType;
    EXPECT_EQ(call(map), c.reply) << c.path << " " << c.responseType;
  }
}

TEST_F(FetchServiceTest, OnlyHttpAddressesAreFetched) {
  EXPECT_EQ(call({{"action", "fetchService"}}), err("url is required"));
  EXPECT_EQ(call({{"action", "fetchService"}, {"url", ""}}), err("url is required"));
  // These cover other schemes, a path without a host and plain text. The request count below shows
  // that the refusal comes before any connection.
  for (std::string url : {"ftp://127.0.0.1/x", "file:///etc/passwd", "/relative", "not an address"}) {
    EXPECT_EQ(call({{"action", "fetchService"}, {"url", url}}), err("Exception: unsupported url")) << url;
  }
  EXPECT_EQ(server.requestCount(), 0u);
  // A refused connection gives the client's own text, not the page's data.
  test::ClosedPort closed;
  Json reply = call({{"action", "fetchService"}, {"url", closed.url("/x")}, {"responseType", "text"}});
  ASSERT_TRUE(reply["error"].is_string()) << reply;
  EXPECT_TRUE(reply["data"].is_null());
}

TEST_F(FetchServiceTest, SendsOnlyTheUsableHeaders) {
  // Names are trimmed, so " Accept " arrives as Accept. Empty and blank names and null values are
  // dropped without an error, and the number 5 is sent as text.
  Json headers = {{" Accept ", "a"}, {"", "b"}, {"  ", "b2"}, {"c", nullptr}, {"X-Count", 5}};
  Json reply = call({{"action", "fetchService"}, {"url", server.url("/text")}, {"responseType", "text"},
                     {"headers", headers}});
  EXPECT_EQ(reply, ok("plain body"));
  ASSERT_EQ(server.requestCount(), 1u);
  auto request = server.requests().at(0);
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.header("Accept"), "a");
  EXPECT_EQ(request.header("X-Count"), "5");
  EXPECT_FALSE(request.hasHeader("c"));
  // A value that is not a map means no extra headers.
  call({{"action", "fetchService"}, {"url", server.url("/text")}, {"headers", "Accept: b"}});
  // Index 1 is the second request of this test. The empty result also shows that the client adds
  // no Accept header of its own.
  EXPECT_EQ(server.requests().at(1).header("Accept"), std::nullopt);
}

TEST_F(FetchServiceTest, HeadersThatWouldChangeTheRequestAreRefused) {
  struct Case {
    std::string name;
    std::string value;
    std::string error;
  };
  // A name must be an HTTP token, so a space, a line break, a colon or a parenthesis disqualifies
  // it. A value may not contain CR, LF or NUL, because a line break would end the header and start
  // another. The NUL case gives its length, 3, since a plain literal would be cut at the NUL and
  // arrive as a harmless "v".
  const std::vector<Case> cases = {
      {"X Bad", "v", "Exception: invalid header name"},
      {"X-A\r\nX-Injected", "v", "Exception: invalid header name"},
      {"Host:", "evil.example", "Exception: invalid header name"},
      {"X-Name(1)", "v", "Exception: invalid header name"},
      {"X-A", "v\r\nX-Injected: 1", "Exception: invalid header value of X-A"},
      {"X-A", "v\nX-Injected: 1", "Exception: invalid header value of X-A"},
      {"X-A", "v\rX", "Exception: invalid header value of X-A"},
      {"X-A", std::string("v\0x", 3), "Exception: invalid header value of X-A"},
  };
  for (const auto& c : cases) {
    // Each bad header travels alone to a working address, so the header is the only possible cause
    // of the error.
    Json reply = call({{"action", "fetchService"}, {"url", server.url("/text")}, {"headers", {{c.name, c.value}}}});
    EXPECT_EQ(reply, err(c.error)) << c.name;
  }
  // None of them reached the server, not even with the other headers.
  EXPECT_EQ(server.requestCount(), 0u);
  // Tokens with the rarer characters pass.
  EXPECT_EQ(call({{"action", "fetchService"}, {"url", server.url("/text")}, {"responseType", "text"},
                  {"headers", {{"X-A!#$%&'*+.^_`|~9", "v w\tx"}}}}),
            ok("plain body"));
}

// ---- configuration

class AppConfigTest : public AppServicesTest {
 protected:
  // A config fetch may still be running in the background. It is awaited before the address is
  // reset and while the server member still exists, so it cannot reach into the next test.
  void TearDown() override {
    test::run([]() { return awaitBackgroundConfigFetchForTests(); });
    setAppConfigUrlForTests(std::nullopt);
    AppServicesTest::TearDown();
  }
  test::LoopbackHttpServer server{[](const test::LoopbackRequest&) {
    // Newer than the packaged copy, without us_api_prefix.
    return test::LoopbackResponse::json(R"({"version": 99, "api_prefix": "https://cn.example", "extra": {"k": 1}})");
  }};
};

TEST_F(AppConfigTest, AddsTheAppsIdentity) {
  setAppConfigUrlForTests(server.url("/config/v1/config.json"));
  // The build is text in the fake. The reply carries it twice: inside the version, as "1.2.3(45)",
  // and as the number 45. That version also replaces the 99 from the server's file.
  test::fakePlatform().appInfo->build = "45";
  Json reply = call({{"action", "getAppConfig"}, {"forceRefresh", true}});
  ASSERT_TRUE(reply["error"].is_null()) << reply;
  const Json& data = reply["data"];
  EXPECT_EQ(data["version"], "1.2.3(45)");
  // Outside mainland China there is no fallback to api_prefix.
  EXPECT_TRUE(data.contains("api_prefix"));
  // The key stays in the reply with a null value, which the contains check above tells apart from
  // a key that was dropped.
  EXPECT_TRUE(data["api_prefix"].is_null());
  EXPECT_EQ(data["app_schema"], "vellari://");
  EXPECT_EQ(data["locale"], "en");
  EXPECT_EQ(data["platform"], "macos");
  EXPECT_EQ(data["app_version"], "1.2.3");
  EXPECT_EQ(data["app_build_number"], 45);
  EXPECT_EQ(data["is_debug"], false);
  // Keys the app does not know pass through from the server's file untouched.
  EXPECT_EQ(data["extra"], (Json{{"k", 1}}));
}

TEST_F(AppConfigTest, InMainlandChinaTheChinesePrefixAndAnUnreadableBuildIsZero) {
  // The country code CN is what selects api_prefix here; the server's file is the same as in the
  // test before.
  test::fakePlatform().systemInfo->deviceLocale = {"zh", "", "CN"};
  test::fakePlatform().appInfo->build = "beta";
  setAppConfigUrlForTests(server.url("/config/v1/config.json"));
  Json reply = call({{"action", "getAppConfig"}, {"forceRefresh", true}});
  ASSERT_TRUE(reply["error"].is_null()) << reply;
  EXPECT_EQ(reply["data"]["api_prefix"], "https://cn.example");
  // "beta" does not parse as a number, so the numeric field falls back to 0 while the version text
  // keeps the word.
  EXPECT_EQ(reply["data"]["app_build_number"], 0);
  EXPECT_EQ(reply["data"]["version"], "1.2.3(beta)");
}

TEST_F(AppServicesTest, QuerySyncStateReadsTheHolder) {
  // A status set by hand proves that the reply is the holder's own state and not a fixed value.
  syncState->state["status"] = "syncing";
  Json reply = call({{"action", "querySyncState"}});
  EXPECT_EQ(reply, ok(syncState->state));
  // Reading does not start anything.
  EXPECT_EQ(syncState->initCalls, 0);
  // The next call receives a null holder and has to answer with an error instead of dereferencing
  // it.
  syncState = nullptr;
  EXPECT_EQ(call({{"action", "querySyncState"}}), err("sync state is not available"));
}

// ---- language and reloads

TEST_F(AppServicesTest, ChangeLocaleSwitchesStoresAndRebuilds) {
  // The tick is a counter shared through its provider, so the test compares against its starting
  // value and not against a fixed number.
  int before = appRefreshTickProvider().value();
  EXPECT_EQ(call({{"action", "changeLocale"}, {"locale", " ZH "}}), ok(Json{{"locale", "zh"}}));
  EXPECT_EQ(LocaleSettings::instance().currentLocale(), AppLocale::zh);
  EXPECT_EQ(pref("app_locale"), "zh");
  EXPECT_EQ(appRefreshTickProvider().value(), before + 1);
  // The switch reaches the host with its Chinese texts.
  auto told = fakes.hostLanguage->told();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].languageCode, "zh");
  EXPECT_EQ(told[0].texts.menuQuit, "退出 APP_NAME");
  EXPECT_EQ(told[0].texts.updateOpenPage, "打开下载页面");
  EXPECT_EQ(told[0].texts.dialogCancel, "取消");

  // Each row pairs the input with the text shown in the error. The value is trimmed and lowercased
  // before it is quoted, so " Zh-CN " appears as zh-cn; it is not shortened to zh. An absent
  // locale leaves the end of the message empty, and the number 3 is shown as text.
  const std::vector<std::pair<Json, std::string>> refused = {
      {"fr", "fr"}, {" Zh-CN ", "zh-cn"}, {nullptr, ""}, {3, "3"}};
  for (const auto& [value, shown] : refused) {
    Json map{{"action", "changeLocale"}};
    if (!value.is_null()) map["locale"] = value;
    EXPECT_EQ(call(map), err("unsupported locale: " + shown)) << value;
  }
  // Nothing changed.
  EXPECT_EQ(LocaleSettings::instance().currentLocale(), AppLocale::zh);
  EXPECT_EQ(pref("app_locale"), "zh");
  EXPECT_EQ(appRefreshTickProvider().value(), before + 1);
  // A refused locale must have no partial effect: the setting, the stored preference, the rebuild
  // tick and the host's texts are all checked against their values from the one successful switch.
  EXPECT_EQ(fakes.hostLanguage->told().size(), 1u);
  EXPECT_EQ(call({{"action", "changeLocale"}, {"locale", "en"}}), ok(Json{{"locale", "en"}}));
  told = fakes.hostLanguage->told();
  ASSERT_EQ(told.size(), 2u);
  EXPECT_EQ(told[1].languageCode, "en");
  // Default-constructed host texts are the English ones, so switching back has to produce exactly
  // these.
  EXPECT_EQ(told[1].texts, platform::HostTexts{});
  EXPECT_EQ(loggedErrors(), 0u);
}

TEST_F(AppServicesTest, ReloadAppRebuildsTheRootView) {
  int before = appRefreshTickProvider().value();
  EXPECT_EQ(call({{"action", "reloadApp"}}), ok(true));
  EXPECT_EQ(appRefreshTickProvider().value(), before + 1);
}

// ---- window

TEST_F(AppServicesTest, WindowManagementDrivesTheWindow) {
  struct Case {
    std::string id;
    std::vector<std::string> calls;
  };
  // Ids are matched with their exact case, so ONWINDOWCLOSE does nothing. Closing only hides the
  // window. An unknown id still answers true, with no call made to the window.
  const std::vector<Case> cases = {
      {"onWindowDragStart", {"startDragging"}}, {"onWindowClose", {"hide"}},
      {"onWindowMinimize", {"minimize"}},       {"onWindowMaximize", {"maximize"}},
      {"onWindowUnMaximize", {"unmaximize"}},   {"somethingElse", {}},
      {"ONWINDOWCLOSE", {}},
  };
  for (const auto& c : cases) {
    auto before = fakes.windowManager->calls().size();
    EXPECT_EQ(call({{"action", "windowManagement"}, {"id", c.id}}), ok(true)) << c.id;
    auto calls = fakes.windowManager->calls();
    // The fake's list grows across the loop, so only the entries added since `before` belong to
    // this case.
    EXPECT_EQ(std::vector<std::string>(calls.begin() + long(before), calls.end()), c.calls) << c.id;
  }
  // The loop maximized and then unmaximized the window, which is why the first query answers
  // false. Unlike the other ids, this one replies the window's state.
  EXPECT_EQ(call({{"action", "windowManagement"}, {"id", "isMaximized"}}), ok(false));
  call({{"action", "windowManagement"}, {"id", "onWindowMaximize"}});
  EXPECT_EQ(call({{"action", "windowManagement"}, {"id", "isMaximized"}}), ok(true));
  // An unknown id needs no window at all.
  platform::current().windowManager.reset();
  EXPECT_EQ(call({{"action", "windowManagement"}, {"id", "nothing"}}), ok(true));
  // A missing id is treated like an unknown one, even with no window manager installed.
  EXPECT_EQ(call({{"action", "windowManagement"}}), ok(true));
}

// ---- toasts and the action sheet

TEST_F(AppServicesTest, ShowToastNeedsATextMessage) {
  EXPECT_EQ(call({{"action", "showToast"}, {"message", "Saved"}}), ok(true));
  auto toasts = fakes.dialogs->toasts();
  ASSERT_EQ(toasts.size(), 1u);
  EXPECT_EQ(toasts[0].message, "Saved");
  EXPECT_GT(toasts[0].durationMs, 0);
  // A number is not turned into text here, although copy does so for its text. The bad argument is
  // logged once, and the toast count below stays at the one shown before.
  EXPECT_EQ(call({{"action", "showToast"}, {"message", 12}}),
            err("Invalid argument \"message\": expected text, got integer"));
  EXPECT_EQ(loggedErrors(), 1u);
  EXPECT_EQ(fakes.dialogs->toasts().size(), 1u);
}

TEST_F(AppServicesTest, ActionSheetRepliesTheChosenKey) {
  // A key can be any JSON value, here a string and an object, and the third entry has none.
  Json actions = Json::array({Json{{"label", "Rename"}, {"key", "rename"}},
                              Json{{"label", "Delete"}, {"key", Json{{"id", 7}}}, {"isDestructiveAction", true}},
                              Json{{"label", "No key"}}});
  // The fake answers with an index into the list. Index 1 is Delete, so the reply is that entry's
  // key, the object with id 7, and not its label or position.
  fakes.dialogs->actionSheetAnswer = 1;
  EXPECT_EQ(call({{"action", "showModalActionSheet"}, {"actions", actions}, {"title", "Page"}}),
            ok(Json{{"id", 7}}));
  auto shown = fakes.dialogs->shown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].title, "Page");
  EXPECT_EQ(shown[0].items, (std::vector<std::string>{"Rename", "Delete", "No key"}));
  EXPECT_EQ(shown[0].buttons.cancelLabel, "Cancel");

  // Choosing the entry without a key, dismissing the sheet and passing an empty list all reply
  // null, so the page cannot tell these apart.
  fakes.dialogs->actionSheetAnswer = 2;
  EXPECT_EQ(call({{"action", "showModalActionSheet"}, {"actions", actions}}), ok(nullptr));
  fakes.dialogs->actionSheetAnswer = std::nullopt;
  EXPECT_EQ(call({{"action", "showModalActionSheet"}, {"actions", actions}}), ok(nullptr));
  EXPECT_EQ(call({{"action", "showModalActionSheet"}, {"actions", Json::array()}}), ok(nullptr));
}

TEST_F(AppServicesTest, ActionSheetArgumentsHaveStrictKinds) {
  // Each row breaks one rule: no list, text in place of the list, an entry that is no object, a
  // numeric label, a flag given as text and a numeric title. The title is checked even though the
  // list beside it is empty.
  const std::vector<Json> calls = {
      {{"action", "showModalActionSheet"}},
      {{"action", "showModalActionSheet"}, {"actions", "Rename"}},
      {{"action", "showModalActionSheet"}, {"actions", {1}}},
      {{"action", "showModalActionSheet"}, {"actions", {{{"label", 5}}}}},
      {{"action", "showModalActionSheet"}, {"actions", {{{"label", "a"}, {"isDestructiveAction", "yes"}}}}},
      {{"action", "showModalActionSheet"}, {"actions", Json::array()}, {"title", 3}},
  };
  for (const auto& c : calls) {
    Json reply = call(c);
    EXPECT_TRUE(reply["error"].is_string()) << c;
    EXPECT_TRUE(reply["data"].is_null()) << c;
  }
  EXPECT_TRUE(fakes.dialogs->shown().empty());
  // Each wrong argument is logged once, so the count equals the number of calls, and the empty
  // record above shows that no sheet opened.
  EXPECT_EQ(loggedErrors(), calls.size());
}

// ---- addresses and the clipboard

TEST_F(AppServicesTest, OpenUrlHandsOnlyWebAndMailAddressesToTheSystem) {
  // Without an address the reply's data is false and not null.
  EXPECT_EQ(call({{"action", "openUrl"}}), err("url is required", false));
  EXPECT_EQ(call({{"action", "openUrl"}, {"url", "https://example.com/a"}}), ok(true));
  EXPECT_EQ(call({{"action", "openUrl"}, {"url", "mailto:me@example.com"}}), ok(true));
  EXPECT_EQ(fakes.urlOpener->opened, (std::vector<std::string>{"https://example.com/a", "mailto:me@example.com"}));
  // The scheme is checked before the system is asked, so the opener's record still holds two
  // entries after this loop.
  for (std::string url : {"file:///home/me/.bashrc", "ssh://host", "x-terminal-emulator:ls"}) {
    Json reply = call({{"action", "openUrl"}, {"url", url}});
    ASSERT_TRUE(reply["error"].is_string()) << url;
    EXPECT_TRUE(reply["error"].get<std::string>().starts_with("Exception: unsupported url scheme: ")) << reply;
  }
  EXPECT_EQ(fakes.urlOpener->opened.size(), 2u);
  // Here the scheme is accepted but the system declines to open the address, and that becomes an
  // error naming it.
  fakes.urlOpener->answer = false;
  EXPECT_EQ(call({{"action", "openUrl"}, {"url", "https://example.com/b"}}),
            err("Exception: Could not launch https://example.com/b"));
}

TEST_F(AppServicesTest, CopyPutsTheTextOnTheClipboard) {
  EXPECT_EQ(call({{"action", "copy"}, {"text", "hello"}}), ok(true));
  EXPECT_EQ(fakes.clipboard->text, "hello");
  // A missing text is copied as an empty string, which replaces the "hello" from before.
  EXPECT_EQ(call({{"action", "copy"}}), ok(true));
  EXPECT_EQ(fakes.clipboard->text, "");
  // An empty image counts as no image, so the call goes on to the text, and the number 42 is
  // copied as "42".
  EXPECT_EQ(call({{"action", "copy"}, {"image", ""}, {"text", 42}}), ok(true));
  EXPECT_EQ(fakes.clipboard->text, "42");
}

// ---- saving files

TEST_F(AppServicesTest, DownloadSavesAPageFileWhereTheUserChose) {
  addPageWithFile("p1", "doc", "a1", "file bytes");
  fs::path target = appSupport() / "out" / "saved.bin";
  // The folder has to exist beforehand; a download into a missing one fails, as
  // AFailedWriteRepliesItsText shows.
  fs::create_directories(target.parent_path());
  fakes.filePicker->saveAnswer = target.string();
  EXPECT_EQ(call({{"action", "downloadLocalFile"}, {"url", pageFileUrl("p1", "a1")}, {"name", "report.txt"}}), ok(true));
  EXPECT_EQ(readAll(target), "file bytes");
  ASSERT_EQ(fakes.filePicker->saves.size(), 1u);
  EXPECT_EQ(fakes.filePicker->saves[0].title, "Save File");
  EXPECT_EQ(fakes.filePicker->saves[0].suggestedName, "report.txt");
  // In the Chinese window the dialog's title is Chinese.
  LocaleSettings::instance().setLocale(AppLocale::zh);
  EXPECT_EQ(call({{"action", "downloadLocalFile"}, {"url", pageFileUrl("p1", "a1")}, {"name", "report.txt"}}), ok(true));
  // The locale is set back before the ASSERT below, which would leave the test early on failure
  // and skip the reset.
  LocaleSettings::instance().setLocale(AppLocale::en);
  ASSERT_EQ(fakes.filePicker->saves.size(), 2u);
  EXPECT_EQ(fakes.filePicker->saves[1].title, "保存文件");

  // Without a name the proposal is the time in milliseconds.
  fakes.filePicker->saveAnswer = std::nullopt;
  std::int64_t before = DeviceAuth::nowMillis();
  // A dismissed save dialog is not an error: it replies false. The fake still records the proposed
  // name, which the next lines read.
  EXPECT_EQ(call({{"action", "downloadLocalFile"}, {"url", pageFileUrl("p1", "a1")}}), ok(false));
  std::string proposed = fakes.filePicker->saves.back().suggestedName;
  ASSERT_FALSE(proposed.empty());
  EXPECT_EQ(proposed.find_first_not_of("0123456789"), std::string::npos) << proposed;
  // The time was taken before the call, so the proposal can only be equal or later. The checks
  // above make sure it is a non-empty run of digits before it is parsed.
  EXPECT_GE(std::stoll(proposed), before);
}

TEST_F(AppServicesTest, DownloadWithoutAFileSaysSo) {
  addPageWithFile("p1", "doc", "a1", "x");
  // The dialog would name a path if it were asked, so a wrongly started save would leave a file
  // behind for the check below to find.
  fakes.filePicker->saveAnswer = (appSupport() / "never").string();
  struct Case {
    std::string url;
    Json reply;
  };
  // Besides an unknown page and an unknown asset, the rows cover the right query on another path
  // and a data address. All but the missing address give the same reply, and none is logged as an
  // error.
  const std::vector<Case> cases = {
      {"", err("url is required")},
      {pageFileUrl("nope", "a1"), err("local file not found")},
      {pageFileUrl("p1", "missing"), err("local file not found")},
      {"/elsewhere?pageId=p1&assetId=a1", err("local file not found")},
      {"data:text/plain,hi", err("local file not found")},
  };
  for (const auto& c : cases) EXPECT_EQ(call({{"action", "downloadLocalFile"}, {"url", c.url}}), c.reply) << c.url;
  EXPECT_TRUE(fakes.filePicker->saves.empty());
  EXPECT_FALSE(fs::exists(appSupport() / "never"));
  EXPECT_EQ(loggedErrors(), 0u);
}

TEST_F(AppServicesTest, DownloadIdsMustStayInsideThePagesDirectory) {
  addPageWithFile("p1", "doc", "a1", "x");
  // Another file of the user, a few directories up from the page's files.
  writeAll(accountDir() / "victim.txt", "private");
  writeAll(appSupport() / "app_secret.txt", "private");
  fs::path target = appSupport() / "stolen";
  fakes.filePicker->saveAnswer = target.string();
  // From pages/p1/assets, three steps up lead to the account directory where victim.txt lies. The
  // second id is the same path percent-encoded, so the check has to run on the decoded id. The
  // fourth first steps into a1 and therefore needs four steps up. Each is refused for its form,
  // whether or not the file exists.
  for (std::string assetId : {"../../../victim.txt", "..%2F..%2F..%2Fvictim.txt", "..", "a1/../../../../victim.txt"}) {
    Json reply = call({{"action", "downloadLocalFile"}, {"url", pageFileUrl("p1", assetId)}});
    EXPECT_TRUE(reply["data"].is_null()) << assetId << " " << reply;
    ASSERT_TRUE(reply["error"].is_string()) << assetId;
    EXPECT_NE(reply["error"].get<std::string>().find("invalid_path_component"), std::string::npos) << reply;
  }
  // The page id is held to the same rule as the asset id.
  Json reply = call({{"action", "downloadLocalFile"}, {"url", pageFileUrl("..", "app_secret.txt")}});
  EXPECT_NE(reply["error"].get<std::string>().find("invalid_path_component"), std::string::npos) << reply;
  EXPECT_FALSE(fs::exists(target));
  // The refusal comes before the save dialog, so the user is not asked for a place either.
  EXPECT_TRUE(fakes.filePicker->saves.empty());
}

TEST_F(AppServicesTest, ASecurePagesFileNeedsTheOwnerAndIsSavedDecrypted) {
  std::string secret = test::run([]() { return queryUserSecretDB(); });
  Bytes plain{'s', 'e', 'c', 'r', 'e', 't', ' ', 'p', 'd', 'f'};
  // Encrypting with the user's own secret from the database gives the file the form the app can
  // decrypt when it is saved.
  Bytes sealed = fasterEncryptBytes(plain, secret);
  addPageWithFile("s1", "secdocs", "a1", std::string(sealed.begin(), sealed.end()));
  auto auth = test::installFakeDeviceAuth();
  fs::path target = appSupport() / "decrypted.pdf";
  fakes.filePicker->saveAnswer = target.string();

  // The owner is asked before the dialog opens. After a refusal there is one prompt, no dialog and
  // no file, so neither the plain nor the encrypted bytes get out.
  auth->result = false;
  EXPECT_EQ(call({{"action", "downloadLocalFile"}, {"url", pageFileUrl("s1", "a1")}, {"name", "a.pdf"}}),
            err("Exception: device auth failed"));
  EXPECT_EQ(auth->prompts(), 1);
  EXPECT_FALSE(fs::exists(target));
  EXPECT_TRUE(fakes.filePicker->saves.empty());

  auth->result = true;
  // The earlier refusal was not remembered, so this call prompts again. That makes two prompts in
  // total, and the third download adds none.
  EXPECT_EQ(call({{"action", "downloadLocalFile"}, {"url", pageFileUrl("s1", "a1")}, {"name", "a.pdf"}}), ok(true));
  EXPECT_EQ(readAll(target), std::string(plain.begin(), plain.end()));
  // Remembered for a minute: no second prompt.
  EXPECT_EQ(call({{"action", "downloadLocalFile"}, {"url", pageFileUrl("s1", "a1")}, {"name", "a.pdf"}}), ok(true));
  EXPECT_EQ(auth->prompts(), 2);
}

TEST_F(AppServicesTest, DownloadOfARemoteFile) {
  test::LoopbackHttpServer server([](const test::LoopbackRequest& r) {
    // The body begins with a NUL byte, so its length is given: two control bytes and the six
    // letters of "remote" make 8. Without it the literal would be read as empty.
    if (r.path() == "/f.bin") return test::LoopbackResponse::text(std::string("\x00\x01remote", 8), 200, "application/octet-stream");
    if (r.path() == "/empty") return test::LoopbackResponse::text("");
    return test::LoopbackResponse::text("gone", 404);
  });
  fs::path target = appSupport() / "remote.bin";
  fakes.filePicker->saveAnswer = target.string();
  EXPECT_EQ(call({{"action", "downloadLocalFile"}, {"url", server.url("/f.bin")}, {"name", "f.bin"}}), ok(true));
  EXPECT_EQ(readAll(target), std::string("\x00\x01remote", 8));
  // An empty body is answered like a missing file and does not open the dialog.
  EXPECT_EQ(call({{"action", "downloadLocalFile"}, {"url", server.url("/empty")}}), err("local file not found"));
  Json reply = call({{"action", "downloadLocalFile"}, {"url", server.url("/gone")}});
  ASSERT_TRUE(reply["error"].is_string());
  EXPECT_NE(reply["error"].get<std::string>().find("404"), std::string::npos) << reply;
  // Only the first of the three downloads got as far as asking for a place.
  EXPECT_EQ(fakes.filePicker->saves.size(), 1u);
}

TEST_F(AppServicesTest, AFailedWriteRepliesItsText) {
  addPageWithFile("p1", "doc", "a1", "x");
  // The chosen folder does not exist, so opening the target fails after the dialog has been
  // answered. The failure is told to the page and not logged.
  fakes.filePicker->saveAnswer = (appSupport() / "no-such-dir" / "f.txt").string();
  Json reply = call({{"action", "downloadLocalFile"}, {"url", pageFileUrl("p1", "a1")}, {"name", "f.txt"}});
  ASSERT_TRUE(reply["error"].is_string()) << reply;
  EXPECT_TRUE(reply["data"].is_null());
  EXPECT_EQ(loggedErrors(), 0u);
}

// ---- device-owner authentication

TEST_F(AppServicesTest, CheckDeviceAuthReadsItsArgumentsLoosely) {
  auto auth = test::installFakeDeviceAuth();
  std::string key = DeviceAuth::cacheKey("localuser");
  // Measures how long a successful authentication is remembered. The stored preference is the end
  // time in milliseconds; its distance from the start is rounded to whole seconds, so 60003 ms
  // gives (60003 + 500) / 1000 = 60. With nothing stored the result is -1. The old entry is
  // removed first, otherwise it would answer the call without a prompt.
  auto rememberedFor = [&](Json expired) {
    test::run([key]() { return removePrefValue(key); });
    Json map{{"action", "checkDeviceAuth"}, {"useCache", "yes"}};
    if (!expired.is_null()) map["expiredSeconds"] = expired;
    std::int64_t before = DeviceAuth::nowMillis();
    EXPECT_EQ(call(map), ok(true)) << expired;
    auto until = test::run([key]() { return getPrefIntValue(key); });
    return until ? (*until - before + 500) / 1000 : -1;
  };
  // A missing, unreadable or wrongly typed duration falls back to 60 seconds. Text is trimmed and
  // parsed, and a fraction is cut off, so 12.9 becomes 12.
  EXPECT_EQ(rememberedFor(nullptr), 60);
  EXPECT_EQ(rememberedFor("abc"), 60);
  EXPECT_EQ(rememberedFor(" 30 "), 30);
  EXPECT_EQ(rememberedFor(12.9), 12);
  EXPECT_EQ(rememberedFor(Json::array()), 60);
  EXPECT_EQ(auth->prompts(), 5);
  // onlyCheck never prompts.
  EXPECT_EQ(call({{"action", "checkDeviceAuth"}, {"onlyCheck", true}}), ok(true));
  test::run([key]() { return removePrefValue(key); });
  // With the entry removed nothing is remembered, so the answer is false. The number 1 counts as
  // true here: had it been ignored, the call would have prompted and the count below would be 6.
  EXPECT_EQ(call({{"action", "checkDeviceAuth"}, {"onlyCheck", 1}}), ok(false));
  EXPECT_EQ(auth->prompts(), 5);
}

// ---- releases and update checks

class ReleasesActionTest : public AppServicesTest {
 protected:
  // The updater and the config address are replaced after the base set-up. Tests keep the typed
  // pointer to the fake to read its calls and to make its check fail.
  void SetUp() override {
    AppServicesTest::SetUp();
    updater = std::make_shared<test::FakeUpdater>();
    platform::current().updater = updater;
    setAppConfigUrlForTests(server.url("/config/v1/config.json"));
  }
  // As in AppConfigTest, a running fetch is awaited first; its request handler reads members of
  // this fixture.
  void TearDown() override {
    test::run([]() { return awaitBackgroundConfigFetchForTests(); });
    setAppConfigUrlForTests(std::nullopt);
    AppServicesTest::TearDown();
  }
  // The configuration names this server as the web service unless
  // `withService` is false.
  std::atomic<bool> withService{true};
  // One server plays both parts: the releases path gives the wrapped list, and any other path
  // gives the configuration. The flag is declared before the server, so it exists before the
  // handler can read it and outlives it. The path is compared exactly, so the trailing slash of
  // the prefix must not end up doubled in the request.
  test::LoopbackHttpServer server{[this](const test::LoopbackRequest& r) {
    if (r.path() == "/api/app/releases") {
      return test::LoopbackResponse::json(R"({"code":0,"data":{"macos":{"appcastUrl":"https://feeds.example/a.xml"}}})");
    }
    Json config{{"version", 99}};
    if (withService) config["us_api_prefix"] = server.origin() + "/";
    return test::LoopbackResponse::json(config.dump());
  }};
  std::shared_ptr<test::FakeUpdater> updater;
};

TEST_F(ReleasesActionTest, ReleasesArriveUnwrappedAndNoneIsAnEmptyMap) {
  // The service wraps its answer in code and data; the page receives only what is inside data.
  EXPECT_EQ(call({{"action", "getAppReleases"}, {"forceRefresh", true}}),
            ok(Json{{"macos", {{"appcastUrl", "https://feeds.example/a.xml"}}}}));
  withService = false;
  // Without a service address in the configuration the reply is an empty object and not an error.
  // The text "yes" is accepted as a flag.
  EXPECT_EQ(call({{"action", "getAppReleases"}, {"forceRefresh", "yes"}}), ok(Json::object()));
}

TEST_F(ReleasesActionTest, UpdateChecksUseTheGivenFeedElseTheReleasesOne) {
  // One check makes three entries in the updater's list: the feed address, the interval set to 0,
  // and the check itself. The feed has to be set first, or the check would use an older one.
  const std::vector<std::string> checkNow{"interval 0", "check foreground"};
  EXPECT_EQ(call({{"action", "checkForUpdates"}, {"appcastUrl", " https://own.example/feed.xml "}}), ok(true));
  auto calls = updater->calls();  // a copy: one list for both ends
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.at(0), "feed https://own.example/feed.xml");
  EXPECT_EQ(std::vector<std::string>(calls.begin() + 1, calls.end()), checkNow);
  EXPECT_EQ(call({{"action", "checkForUpdates"}, {"appcastUrl", "   "}}), ok(true));
  // The second check's entries start at index 3. A feed address of only spaces counts as absent,
  // so the one from the releases list is used.
  EXPECT_EQ(updater->calls().at(3), "feed https://feeds.example/a.xml");
  // A feed address that is no text fails the call; the updater is not told.
  Json reply = call({{"action", "checkForUpdates"}, {"appcastUrl", 5}});
  EXPECT_TRUE(reply["error"].is_string()) << reply;
  // Two complete checks of three entries each make 6, so the rejected call added nothing.
  EXPECT_EQ(updater->calls().size(), 6u);
  updater->checkFailure = "feed unreachable";
  // This time the feed is found, and the failure comes from the updater's own check; its text has
  // to reach the page.
  reply = call({{"action", "checkForUpdates"}});
  ASSERT_TRUE(reply["error"].is_string()) << reply;
  EXPECT_NE(reply["error"].get<std::string>().find("feed unreachable"), std::string::npos) << reply;
}

// ---- pickers, the camera and copying images

class PickerActionsTest : public AppServicesTest {
 protected:
  // The page must exist before a file can be stored for it. Six files with different contents are
  // offered, more than most cases ask for, so the number stored shows the limit at work.
  void SetUp() override {
    AppServicesTest::SetUp();
    std::string uid = test::run([]() { return getCurrentUid(); });
    insertPage(makePage("p1", uid, std::nullopt, "pictures"));
    for (int i = 0; i < 6; ++i) {
      fs::path source = appSupport() / "picked" / ("photo" + std::to_string(i) + ".png");
      writeAll(source, "png bytes " + std::to_string(i));
      fakes.filePicker->pickAnswer.push_back(source.string());
    }
  }
  std::size_t storedAssets() {
    fs::path dir = accountDir() / "pages" / "p1" / "assets";
    // Iterating over a missing directory would throw, and before the first stored file there is
    // none.
    if (!fs::exists(dir)) return 0;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
  }
};

TEST_F(PickerActionsTest, CountsAreAtLeastOne) {
  struct Case {
    Json size;  // null: absent
    std::size_t stored;
  };
  // Whole numbers are read from JSON numbers and from text. Zero, negative values, words, an
  // absent size and the fraction 2.5 all become 1; compare checkDeviceAuth, which cuts 12.9 to 12.
  // The request for 20 stores 6 because only six files were offered.
  const std::vector<Case> cases = {{"0", 1}, {"x", 1}, {nullptr, 1}, {5, 5}, {"3", 3}, {-2, 1}, {2.5, 1}, {20, 6}};
  for (const auto& c : cases) {
    Json map{{"action", "pickerImage"}, {"page_id", "p1"}};
    if (!c.size.is_null()) map["size"] = c.size;
    Json reply = call(map);
    ASSERT_TRUE(reply["error"].is_null()) << reply;
    EXPECT_EQ(reply["data"].size(), c.stored) << c.size;
  }
  for (const auto& pick : fakes.filePicker->picks) EXPECT_EQ(pick.kind, platform::PickKind::image);
  // The first case asked for "0", which became 1, so its dialog allowed a single choice.
  EXPECT_FALSE(fakes.filePicker->picks.front().multiple);
  // pickerFile takes its limit from maxSize, where pickerImage reads size. A limit above one lets
  // the user choose several files.
  Json reply = call({{"action", "pickerFile"}, {"page_id", "p1"}, {"maxSize", "2"}});
  ASSERT_TRUE(reply["error"].is_null()) << reply;
  EXPECT_EQ(reply["data"].size(), 2u);
  EXPECT_EQ(fakes.filePicker->picks.back().kind, platform::PickKind::any);
  EXPECT_TRUE(fakes.filePicker->picks.back().multiple);
}

TEST_F(PickerActionsTest, PickedFilesAreStoredEncryptedWhenAsked) {
  Json reply = call({{"action", "pickerFile"}, {"page_id", "p1"}, {"encrypt", "true"}});
  ASSERT_TRUE(reply["error"].is_null()) << reply;
  // No limit was given, so one of the six offered files is stored.
  ASSERT_EQ(reply["data"].size(), 1u);
  const Json& asset = reply["data"][0];
  EXPECT_EQ(asset["url"], pageFileUrl("p1", asset["id"]));
  // 11 is the length of the plain content, "png bytes 0".
  EXPECT_EQ(asset["filesize"], 11);
  std::string stored = readAll(accountDir() / "pages" / "p1" / "assets" / asset["id"].get<std::string>());
  EXPECT_NE(stored, "png bytes 0");
  std::string secret = test::run([]() { return queryUserSecretDB(); });
  // The user's secret from the database opens the stored bytes again, so the file was encrypted
  // with that same secret.
  Bytes plain = fasterDecryptBytes(Bytes(stored.begin(), stored.end()), secret);
  EXPECT_EQ(std::string(plain.begin(), plain.end()), "png bytes 0");
  // A cancelled dialog stores nothing and replies an empty list.
  fakes.filePicker->pickAnswer.clear();
  EXPECT_EQ(call({{"action", "pickerImage"}, {"page_id", "p1"}}), ok(Json::array()));
  // The one asset left is the file picked at the start of this test.
  EXPECT_EQ(storedAssets(), 1u);
}

TEST_F(PickerActionsTest, APageIdIsRequired) {
  // An absent and an empty id give the same reply, and the empty records below show that neither
  // the dialog nor the camera was started.
  for (std::string action : {"pickerImage", "captureMedia", "pickerFile"}) {
    EXPECT_EQ(call({{"action", action}}), err("page_id is required")) << action;
    EXPECT_EQ(call({{"action", action}, {"page_id", ""}}), err("page_id is required")) << action;
  }
  EXPECT_TRUE(fakes.filePicker->picks.empty());
  EXPECT_TRUE(fakes.filePicker->captures.empty());
  // A page of another account, or none, is not found; nothing is stored.
  EXPECT_EQ(call({{"action", "pickerFile"}, {"page_id", "nope"}}), err("Exception: page not found"));
  EXPECT_EQ(storedAssets(), 0u);
}

TEST_F(PickerActionsTest, CaptureAsksForAPhotoUnlessAVideo) {
  fakes.filePicker->photoAnswer = fakes.filePicker->pickAnswer[0];
  Json photo = call({{"action", "captureMedia"}, {"page_id", "p1"}});
  ASSERT_TRUE(photo["error"].is_null()) << photo;
  ASSERT_EQ(photo["data"].size(), 1u);
  // The content is no real image, so the type comes from the .png ending of the file's name.
  EXPECT_EQ(photo["data"][0]["mimeType"], "image/png");
  // The media type is trimmed and lowercased. The fake has no video to give, which acts like a
  // cancelled capture and replies an empty list.
  EXPECT_EQ(call({{"action", "captureMedia"}, {"page_id", "p1"}, {"mediaType", " VIDEO "}}), ok(Json::array()));
  EXPECT_EQ(fakes.filePicker->captures, (std::vector<std::string>{"photo", "video"}));
  // The fake throws this from the capture. Its message has to survive into the reply, since it is
  // the only thing that tells the user why no picture was taken.
  fakes.filePicker->cameraFailure = std::make_exception_ptr(
      platform::PlatformError("camera_unavailable", "Camera not available: this machine has no camera"));
  Json failed = call({{"action", "captureMedia"}, {"page_id", "p1"}, {"mediaType", "image"}});
  ASSERT_TRUE(failed["error"].is_string()) << failed;
  EXPECT_NE(failed["error"].get<std::string>().find("Camera not available: this machine has no camera"),
            std::string::npos)
      << failed;
  EXPECT_TRUE(failed["data"].is_null());
}

TEST_F(AppServicesTest, CopyPutsAnImageOnTheClipboardUnchanged) {
  // The signature mixes a byte above 127, CR LF and a control byte, so any text conversion on the
  // way to the clipboard would change it.
  std::string png = "\x89PNG\r\n\x1a\n-image-bytes";
  addPageWithFile("p1", "doc", "img1", png);
  // The type is taken from the ending of the given filename, so these PNG bytes are labelled
  // image/webp. The bytes are not inspected or converted.
  EXPECT_EQ(call({{"action", "copy"}, {"image", pageFileUrl("p1", "img1")}, {"filename", "a.webp"}}), ok(true));
  ASSERT_TRUE(fakes.clipboard->image.has_value());
  EXPECT_EQ(std::string(fakes.clipboard->image->begin(), fakes.clipboard->image->end()), png);
  EXPECT_EQ(fakes.clipboard->imageType, "image/webp");
  // A given type is trimmed and lowercased, and image/jpg becomes the registered name image/jpeg.
  EXPECT_EQ(call({{"action", "copy"}, {"image", pageFileUrl("p1", "img1")}, {"mimeType", "IMAGE/JPG "}}), ok(true));
  EXPECT_EQ(fakes.clipboard->imageType, "image/jpeg");

  // A missing file, an address without an asset id and an id that climbs out of its directory all
  // give the same reply. The download action, in contrast, names the invalid path component.
  EXPECT_EQ(call({{"action", "copy"}, {"image", pageFileUrl("p1", "missing")}}), err("image not found", false));
  EXPECT_EQ(call({{"action", "copy"}, {"image", "/_vellari_pagelocalfile?pageId=p1"}}), err("image not found", false));
  EXPECT_EQ(call({{"action", "copy"}, {"image", pageFileUrl("p1", "..%2F..%2Fsecret")}}), err("image not found", false));
  fakes.clipboard->refuseImages = true;
  // Here the image was found but the clipboard would not take it, which has its own message.
  EXPECT_EQ(call({{"action", "copy"}, {"image", pageFileUrl("p1", "img1")}}), err("copy image failed", false));
}

TEST_F(AppServicesTest, ADecryptedImageNeedsTheDevicesOwner) {
  std::string secret = test::run([]() { return queryUserSecretDB(); });
  Bytes plain{'p', 'r', 'i', 'v', 'a', 't', 'e', ' ', 'p', 'n', 'g'};
  Bytes sealed = fasterEncryptBytes(plain, secret);
  addPageWithFile("s1", "secdocs", "img1", std::string(sealed.begin(), sealed.end()));
  auto auth = test::installFakeDeviceAuth();
  Json copyDecrypted{{"action", "copy"}, {"image", pageFileUrl("s1", "img1")}, {"decrypt", true}, {"mimeType", "image/png"}};

  auth->result = false;
  // The refusal arrives as an exception, so data is null here, where the other failed image copies
  // reply false.
  EXPECT_EQ(call(copyDecrypted), err("Exception: device auth failed"));
  EXPECT_EQ(auth->prompts(), 1);
  // Nothing reached the clipboard.
  EXPECT_FALSE(fakes.clipboard->image.has_value());
  // The write count also rules out an empty or encrypted write that the image check alone would
  // not show.
  EXPECT_EQ(fakes.clipboard->writes, 0);

  auth->result = true;
  EXPECT_EQ(call(copyDecrypted), ok(true));
  ASSERT_TRUE(fakes.clipboard->image.has_value());
  EXPECT_EQ(*fakes.clipboard->image, plain);
  // Within the minute the owner is not asked again.
  EXPECT_EQ(call(copyDecrypted), ok(true));
  EXPECT_EQ(auth->prompts(), 2);
  // Without decrypt the stored bytes are copied as they are, and nobody is asked.
  Json copySealed = copyDecrypted;
  // Erasing the key leaves the rest of the request identical, so any difference in the result
  // comes from decrypt alone.
  copySealed.erase("decrypt");
  EXPECT_EQ(call(copySealed), ok(true));
  // The page receives the encrypted form, which is of no use without the secret; that is why this
  // path needs no prompt and the count stays at 2.
  EXPECT_EQ(*fakes.clipboard->image, sealed);
  EXPECT_EQ(auth->prompts(), 2);
}

}  // namespace
}  // namespace vellari
