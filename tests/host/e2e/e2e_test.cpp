// The host end to end: the real program and library in a real WebKitGTK
// view under Xvfb, with a temporary home, driven through the web
// application's own controls (host/e2e/driver.cpp plays the user).
#include "support/fake_web_service.h"
#include "support/shell_command.h"
#include "support/test_env.h"
#include "utils/utils.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace vellari {
namespace {

using RunResult = test::ShellResult;

RunResult runCommand(const std::string& command) { return test::runShell(command + " 2>&1"); }

std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

class HostEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    VELLARI_REQUIRE_TOOL("xvfb-run");
    VELLARI_REQUIRE_TOOL("dbus-run-session");
    VELLARI_REQUIRE_TOOL("sqlite3");
    driver_ = test::binaryDir() / "vellari_e2e_driver";
    ASSERT_TRUE(std::filesystem::exists(driver_)) << "the end-to-end driver was not built";
    out_ = test::binaryDir() / "test-output" / "host-e2e";
    std::filesystem::create_directories(out_);
    browserLog_ = home_.path() / "browser.log";
    auto stub = home_.path() / "browser-stub.sh";
    std::ofstream(stub) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> " << quote(browserLog_.string()) << "\n";
    chmod(stub.c_str(), 0755);
    stub_ = stub;
  }

  RunResult launch(const std::string& scenario, const std::string& extraEnv = {}) {
    auto h = home_.str();
    std::string env = "env -u DBUS_SESSION_BUS_ADDRESS -u WAYLAND_DISPLAY HOME=" + quote(h) +
                      " XDG_DATA_HOME=" + quote(h + "/.local/share") + " XDG_CONFIG_HOME=" + quote(h + "/.config") +
                      " XDG_CACHE_HOME=" + quote(h + "/.cache") + " XDG_RUNTIME_DIR=" + quote(h + "/run") +
                      " LANG=en_US.UTF-8 LC_ALL= LANGUAGE= GDK_BACKEND=x11 BROWSER=" + quote(stub_.string()) +
                      " VELLARI_E2E_BROWSER_LOG=" + quote(browserLog_.string()) + extraEnv;
    std::filesystem::create_directories(home_.path() / "run");
    chmod((home_.path() / "run").c_str(), 0700);
    auto r = runCommand(env + " timeout 150 xvfb-run -a -s '-screen 0 1600x1000x24' dbus-run-session -- " +
                        quote(driver_.string()) + " " + scenario + " " + quote(out_.string()));
    std::ofstream(out_ / (scenario + ".log")) << r.output;
    return r;
  }

  std::string sql(const std::string& query) {
    auto db = home_.path() / ".local/share/com.brightquarry.pembrik/database.sqlite";
    return runCommand("sqlite3 " + quote(db.string()) + " " + quote(query)).output;
  }

  test::TempDir home_;
  std::filesystem::path driver_, out_, browserLog_, stub_;
};

void expectChecksPassed(const RunResult& r, const std::vector<std::string>& names) {
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output.find(" FAIL "), std::string::npos) << r.output;
  for (const auto& n : names) EXPECT_NE(r.output.find("CHECK " + n + " ok"), std::string::npos) << n << "\n" << r.output;
}

TEST_F(HostEndToEnd, CreatesFolderAndPageKeepsThemAcrossARestart) {
  auto first = launch("first");
  expectChecksPassed(first, {"window_hidden_at_start", "window_hidden_until_app_shows_it", "start_address_origin",
                             "start_address_query", "folder_created_through_controls",
                             "page_created_through_controls", "resize_keeps_page", "resize_stores_size",
                             "cross_origin_frame_reaches_no_handler", "cross_origin_frame_no_native_call",
                             "new_window_link_opens_in_browser", "view_stays_on_its_page"});
  // What the controls did is in the database file.
  EXPECT_EQ(sql("select title from folder_table"), "Trip notes\n");
  auto page = sql("select json_extract(content, '$.titleConfig.title'), text_content, "
                  "pid = (select id from folder_table) from page_table");
  EXPECT_EQ(page, "Packing list|socks\nmap of the coast|1\n");
  EXPECT_EQ(sql("select count(*) from folder_table where title like 'EVIL%'"), "0\n");
  EXPECT_TRUE(std::filesystem::exists(out_ / "first-final.png"));

  auto second = launch("restart");
  expectChecksPassed(second, {"window_hidden_at_start", "window_hidden_until_app_shows_it", "listed_after_restart",
                              "stored_size_used_at_start", "restart_picture_shows_listing"});
  EXPECT_TRUE(std::filesystem::exists(out_ / "restart-restart.png"));
}

TEST_F(HostEndToEnd, NativeDialogsClipboardAndToasts) {
  auto r = launch("services");
  expectChecksPassed(r, {"copy_puts_page_text_on_clipboard", "toast_shown", "native_confirm_shows_question",
                         "native_confirm_cancel_keeps_page", "native_confirm_shows_question_again",
                         "native_confirm_ok_deletes_page", "language_dialog_shown",
                         "language_switched_after_native_confirm"});
  EXPECT_EQ(sql("select count(*) from page_table"), "0\n");
  EXPECT_TRUE(std::filesystem::exists(out_ / "services-confirm-dialog.png"));
}

// The packaged configuration with the web service at `origin`, for
// VELLARI_ASSETS_DIR.
std::filesystem::path assetsWithWebService(const std::filesystem::path& root, const std::string& origin) {
  namespace fs = std::filesystem;
  fs::path config = root / "assets" / "config";
  fs::create_directories(config);
  fs::path packaged = fs::path(VELLARI_TEST_SOURCE_DIR) / "assets" / "config";
  for (const char* name : {"covers.json", "wallpapers.json"}) fs::copy_file(packaged / name, config / name);
  std::ifstream in(packaged / "config.json");
  auto json = nlohmann::ordered_json::parse(in);
  json["api_prefix"] = origin;
  json["us_api_prefix"] = origin;
  std::ofstream(config / "config.json") << json.dump(2);
  return root / "assets";
}

std::string readText(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST_F(HostEndToEnd, SyncPanelConfiguresTargetsAndSyncsToThem) {
  namespace fs = std::filesystem;
  auto channelDir = home_.path() / "web-service-files";
  auto davDir = home_.path() / "dav-target";
  fs::create_directories(channelDir);
  fs::create_directories(davDir);
  test::FakeWebService service(channelDir, {.lifetime = std::chrono::minutes(5)});
  service.setTokens("e2e-access", "e2e-refresh");
  auto assets = assetsWithWebService(home_.path() / "packaged", service.origin());

  auto r = launch("sync", " VELLARI_ASSETS_DIR=" + quote(assets.string()) +
                              " VELLARI_E2E_TARGET_DIR=" + quote(davDir.string()) +
                              " VELLARI_E2E_CONFIG_URL=" + quote(service.url("/config/v1/config.json")));
  expectChecksPassed(r, {"local_account_cannot_sync", "text_cipher_through_bridge", "panel_lists_targets",
                         "own_service_needs_no_settings", "own_service_stored", "own_service_marked_in_use",
                         "run_error_shown", "ping_refusal_shown", "ping_success_shown", "settings_stored_encrypted",
                         "secret_not_shown_back", "stored_settings_shown_without_secret", "ping_with_stored_secret",
                         "dav_run_finished", "files_on_dav_target", "own_service_run_finished"});

  // The record holds the own service as the account's choice and the WebDAV
  // entry with its texts encrypted with the account's secret.
  EXPECT_EQ(sql("select json_extract(data, '$.sync.channel_id'), json_extract(data, '$.sync.channel_origin') "
                "from user_table where id = 'e2e-user-1'"),
            "0|0\n");
  auto entry = nlohmann::ordered_json::parse(
      sql("select json_extract(data, '$.config.sync_channels[0]') from user_table where id = 'e2e-user-1'"), nullptr,
      false);
  ASSERT_TRUE(entry.is_object()) << entry;
  EXPECT_EQ(entry["origin"], "webdav");
  const std::string secret = "Kx7Qm2Vr9Tz4Lp6W";
  EXPECT_EQ(decrypt(entry["config"]["password"].get<std::string>(), secret), "dav-secret-1");
  EXPECT_EQ(decrypt(entry["config"]["username"].get<std::string>(), secret), "e2e-dav");
  EXPECT_NE(entry["config"]["password"], "dav-secret-1");
  // The password is nowhere in clear: not in the database, not in the settings.
  EXPECT_EQ(sql("select count(*) from user_table where data like '%dav-secret-1%'"), "0\n");
  auto prefs = home_.path() / ".local/share/com.brightquarry.pembrik/app_preferences.json";
  ASSERT_TRUE(fs::exists(prefs));
  EXPECT_EQ(readText(prefs).find("dav-secret-1"), std::string::npos);

  // The own service's store holds the collection: the manifest, the folders
  // and the page the scenario wrote.
  auto marker = r.output.find("SYNCED_PAGE ");
  ASSERT_NE(marker, std::string::npos) << r.output;
  std::string pageId = r.output.substr(marker + 12, r.output.find('\n', marker) - marker - 12);
  auto manifest = nlohmann::ordered_json::parse(readText(channelDir / "snapshots" / "manifest.json"), nullptr, false);
  EXPECT_TRUE(manifest.is_object()) << readText(channelDir / "snapshots" / "manifest.json");
  EXPECT_TRUE(fs::is_regular_file(channelDir / "folders" / "folder.json"));
  EXPECT_TRUE(fs::is_regular_file(channelDir / "pages" / pageId / "data.json")) << pageId;
  EXPECT_GE(service.syncTokenTakes(), 1);
  EXPECT_EQ(service.syncTokenTakes(), service.syncTokenReleases());
  // The page record on the target is sealed: its title is not readable.
  EXPECT_EQ(readText(channelDir / "pages" / pageId / "data.json").find("Synced page"), std::string::npos);
  EXPECT_TRUE(fs::exists(out_ / "sync-local-account.png"));
}

// The sign-in callback end to end: the stub browser answers the GitHub
// authorisation as the provider would, by opening the app's callback
// address, which a second launch of the program hands to the running one.
TEST_F(HostEndToEnd, SignInCallbackReachesTheRunningApp) {
  auto forge = home_.path() / "forge-state";
  {
    std::ofstream stub(stub_);
    stub << "#!/bin/sh\n"
         << "printf '%s\\n' \"$1\" >> " << quote(browserLog_.string()) << "\n"
         << "state=$(printf '%s' \"$1\" | sed -n 's/.*[?&]state=\\([^&]*\\).*/\\1/p')\n"
         << "if [ -e " << quote(forge.string()) << " ]; then state=forged; fi\n"
         << quote(driver_.string()) << " open \"vellari-github://oauth2redirect?code=e2e-code&state=$state\" &\n";
  }
  auto r = launch("signin", " VELLARI_E2E_FORGE=" + quote(forge.string()));
  expectChecksPassed(r, {"github_sign_in_through_browser_callback", "browser_opened_github_authorisation",
                         "forged_state_refused"});
}

}  // namespace
}  // namespace vellari
