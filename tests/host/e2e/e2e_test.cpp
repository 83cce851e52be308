// The host end to end: the real program and library in a real WebKitGTK
// view under Xvfb, with a temporary home, driven through the web
// application's own controls (host/e2e/driver.cpp plays the user).
//
// The program runs as a person's session has it: as an unprivileged user
// (the polkit peer's, when the tests run as root), with the system bus and
// polkitd of that peer deciding device-owner authentication, and restarted
// with the same data directory.
#include "services/sync/core/server/crypto.h"
#include "support/core/fake_web_auth.h"
#include "support/core/fake_web_service.h"
#include "support/loopback_http_server.h"
#include "support/shell_command.h"
#include "support/test_env.h"
#include "support/test_peers.h"
#include "utils/digest.h"
#include "utils/encoding.h"
#include "utils/utils.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <map>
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

// Who the program runs as: the polkit peer's unprivileged user when the tests
// run as root, else the user running them.
struct Session {
  std::string user;  // empty: the current user, who is not root
  std::string bus;   // the polkit peer's system bus, or empty
  std::filesystem::path allow;  // while this file exists polkit says yes
};

// The driver, the library and the web application where `user` can run them:
// the build tree when it can, else a copy (a build under /root is closed to others).
std::filesystem::path reachableDriver(const std::string& user) {
  namespace fs = std::filesystem;
  fs::path built = test::binaryDir() / "vellari_e2e_driver";
  if (user.empty()) return built;
  auto can = [&user](const fs::path& p, const char* how) {
    return runCommand("runuser -u " + user + " -- test " + how + " " + quote(p.string())).status == 0;
  };
  if (can(built, "-x") && can(built.parent_path() / "libApp.so", "-r") &&
      can(built.parent_path() / "assets" / "dist" / "index.html", "-r")) {
    return built;
  }
  static const fs::path staged = [&built] {
    fs::path dir = fs::temp_directory_path() / ("vellari-e2e-program-" + std::to_string(getpid()));
    fs::create_directories(dir);
    chmod(dir.c_str(), 0755);
    runCommand("cp " + quote(built.string()) + " " + quote((built.parent_path() / "libApp.so").string()) + " " +
               quote(dir.string()) + " && cp -rL " + quote((built.parent_path() / "assets").string()) + " " +
               quote(dir.string()) + " && chmod -R a+rX " + quote(dir.string()));
    return dir / "vellari_e2e_driver";
  }();
  return staged;
}

class HostEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    VELLARI_REQUIRE_TOOL("xvfb-run");
    VELLARI_REQUIRE_TOOL("dbus-run-session");
    VELLARI_REQUIRE_TOOL("sqlite3");
    if (auto polkit = test::PeerEnv::load("polkit")) {
      session_ = Session{(*polkit)["VELLARI_POLKIT_USER"], (*polkit)["VELLARI_POLKIT_BUS"],
                         (*polkit)["VELLARI_POLKIT_ALLOW"]};
    } else if (getuid() == 0) {
      // Never as root: root hid that polkit refuses a normal user's details.
      if (test::inCi()) FAIL() << "peer polkit is not running: the program would run as root";
      GTEST_SKIP() << "the program is not tested as root: tests/peers/peer.sh start polkit";
    }
    ASSERT_TRUE(std::filesystem::exists(test::binaryDir() / "vellari_e2e_driver"))
        << "the end-to-end driver was not built";
    driver_ = reachableDriver(session_.user);
    out_ = test::binaryDir() / "test-output" / "host-e2e";
    std::filesystem::create_directories(out_);
    browserLog_ = home_.path() / "browser.log";
    auto stub = home_.path() / "browser-stub.sh";
    std::ofstream(stub) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> " << quote(browserLog_.string()) << "\n";
    chmod(stub.c_str(), 0755);
    stub_ = stub;
  }

  // Runs the driver's `scenario` as the session's user in `home` (the test's
  // temporary home unless given: a second device has its own).
  RunResult launch(const std::string& scenario, const std::string& extraEnv = {},
                   const std::filesystem::path& home = {}) {
    namespace fs = std::filesystem;
    auto h = home.empty() ? home_.str() : home.string();
    // The driver leaves its pictures in the home, which the user owns; they are
    // copied to the build's test output afterwards.
    fs::path shots = fs::path(h) / "shots";
    fs::create_directories(shots);
    std::string as;
    if (!session_.user.empty()) {
      runCommand("chown -R " + session_.user + ": " + quote(h));
      as = "runuser -u " + session_.user + " -- ";
    }
    std::string env = as + "env -u DBUS_SESSION_BUS_ADDRESS -u WAYLAND_DISPLAY HOME=" + quote(h) +
                      " XDG_DATA_HOME=" + quote(h + "/.local/share") + " XDG_CONFIG_HOME=" + quote(h + "/.config") +
                      " XDG_CACHE_HOME=" + quote(h + "/.cache") + " XDG_RUNTIME_DIR=" + quote(h + "/run") +
                      " LANG=en_US.UTF-8 LC_ALL= LANGUAGE= GDK_BACKEND=x11 BROWSER=" + quote(stub_.string()) +
                      " VELLARI_E2E_BROWSER_LOG=" + quote(browserLog_.string()) +
                      (session_.bus.empty() ? std::string() : " DBUS_SYSTEM_BUS_ADDRESS=" + quote(session_.bus)) +
                      extraEnv;
    fs::create_directories(fs::path(h) / "run");
    chmod((fs::path(h) / "run").c_str(), 0700);
    if (!session_.user.empty()) runCommand("chown -R " + session_.user + ": " + quote(h));
    auto r = runCommand(env + " timeout 150 xvfb-run -a -s '-screen 0 1600x1000x24' dbus-run-session -- " +
                        quote(driver_.string()) + " " + scenario + " " + quote(shots.string()));
    std::ofstream(out_ / (scenario + ".log")) << r.output;
    for (const auto& e : fs::directory_iterator(shots)) {
      fs::copy_file(e.path(), out_ / e.path().filename(), fs::copy_options::overwrite_existing);
    }
    return r;
  }

  std::string sql(const std::string& query, const std::filesystem::path& home = {}) {
    auto db = (home.empty() ? home_.path() : home) / ".local/share/com.brightquarry.pembrik/database.sqlite";
    return runCommand("sqlite3 -readonly " + quote(db.string()) + " " + quote(query)).output;
  }

  // Removes the local account's remembered success of device-owner
  // authentication from the settings, as if its 60 s had run out.
  void forgetRememberedAuthentication() {
    auto prefs = home_.path() / ".local/share/com.brightquarry.pembrik/app_preferences.json";
    auto settings = nlohmann::ordered_json::parse(std::ifstream(prefs), nullptr, false);
    ASSERT_TRUE(settings.is_object() && settings.contains("device_auth_cache_until_localuser")) << settings;
    settings.erase("device_auth_cache_until_localuser");
    std::ofstream(prefs) << settings.dump();
  }

  Session session_;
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

// A record the sync sealed with the account's secret, opened.
nlohmann::ordered_json openSealedRecord(const std::filesystem::path& file, const std::string& secret) {
  std::string text = readText(file);
  SyncServerCryptoService crypto([secret]() -> Task<std::string> { co_return secret; });
  return test::run([&crypto, text]() -> Task<nlohmann::ordered_json> {
    Bytes bytes(text.begin(), text.end());
    nlohmann::ordered_json value = co_await crypto.decryptJson(std::move(bytes));
    co_return value;
  });
}

TEST_F(HostEndToEnd, SyncPanelConfiguresTargetsAndSyncsToThem) {
  namespace fs = std::filesystem;
  VELLARI_REQUIRE_PEER(apache, "apache");
  auto channelDir = home_.path() / "web-service-files";
  fs::create_directories(channelDir);
  test::FakeWebService service(channelDir, {.lifetime = std::chrono::minutes(5)});
  service.setTokens("e2e-access", "e2e-refresh");
  auto assets = assetsWithWebService(home_.path() / "packaged", service.origin());
  // A folder of its own on the shared server, typed into the panel.
  const std::string baseDir = test::uniqueBucketName();
  const std::string davUser = apache["VELLARI_APACHE_DAV_USER"];
  const std::string davPassword = apache["VELLARI_APACHE_DAV_PASSWORD"];
  const fs::path davStore = fs::path(apache["VELLARI_APACHE_DAV_ROOT"]) / baseDir;

  auto r = launch("sync", " VELLARI_ASSETS_DIR=" + quote(assets.string()) +
                              " VELLARI_E2E_DAV_URL=" + quote(apache["VELLARI_APACHE_DAV_URL"]) +
                              " VELLARI_E2E_DAV_USER=" + quote(davUser) +
                              " VELLARI_E2E_DAV_PASSWORD=" + quote(davPassword) +
                              " VELLARI_E2E_DAV_BASEDIR=" + quote(baseDir) +
                              " VELLARI_E2E_DAV_STORE=" + quote(davStore.string()) +
                              " VELLARI_E2E_CONFIG_URL=" + quote(service.url("/config/v1/config.json")));
  expectChecksPassed(r, {"local_account_cannot_sync", "text_cipher_through_bridge", "panel_lists_targets",
                         "own_service_needs_no_settings", "own_service_stored", "own_service_marked_in_use",
                         "run_error_shown", "ping_refusal_shown", "ping_success_shown", "settings_stored_encrypted",
                         "secret_not_shown_back", "stored_settings_shown_without_secret", "ping_with_stored_secret",
                         "dav_run_finished", "files_on_dav_target", "own_service_run_finished",
                         "account_named_by_nickname", "run_error_names_its_stage", "last_sync_time_shown",
                         "refusal_cleared_while_correcting"});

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
  EXPECT_EQ(decrypt(entry["config"]["password"].get<std::string>(), secret), davPassword);
  EXPECT_EQ(decrypt(entry["config"]["username"].get<std::string>(), secret), davUser);
  EXPECT_EQ(decrypt(entry["config"]["baseDir"].get<std::string>(), secret), baseDir);
  EXPECT_NE(entry["config"]["password"], davPassword);
  // The password is nowhere in clear: not in the database, not in the settings.
  EXPECT_EQ(sql("select count(*) from user_table where data like '%" + davPassword + "%'"), "0\n");
  auto prefs = home_.path() / ".local/share/com.brightquarry.pembrik/app_preferences.json";
  ASSERT_TRUE(fs::exists(prefs));
  EXPECT_EQ(readText(prefs).find(davPassword), std::string::npos);

  auto marker = r.output.find("SYNCED_PAGE ");
  ASSERT_NE(marker, std::string::npos) << r.output;
  std::string pageId = r.output.substr(marker + 12, r.output.find('\n', marker) - marker - 12);

  // Apache's store holds the collection in the folder typed into the panel:
  // the plain manifest, and the folder and page records sealed with the
  // account's secret, which open to what the web application wrote.
  const fs::path dav = davStore / "vellari" / "DATA" / "e2e-user-1";
  auto davManifest = nlohmann::ordered_json::parse(readText(dav / "snapshots" / "manifest.json"), nullptr, false);
  ASSERT_TRUE(davManifest.is_object()) << readText(dav / "snapshots" / "manifest.json");
  EXPECT_TRUE(davManifest["version"].is_number_integer()) << davManifest;
  EXPECT_EQ(readText(dav / "pages" / pageId / "data.json").find("Synced page"), std::string::npos);
  auto davPage = openSealedRecord(dav / "pages" / pageId / "data.json", secret);
  EXPECT_EQ(davPage["id"], pageId);
  EXPECT_EQ(davPage["content"]["titleConfig"]["title"], "Synced page") << davPage;
  auto davFolders = openSealedRecord(dav / "folders" / "folder.json", secret);
  ASSERT_TRUE(davFolders["data"].is_array()) << davFolders;
  EXPECT_TRUE(std::any_of(davFolders["data"].begin(), davFolders["data"].end(),
                          [](const auto& f) { return f["title"] == "Synced folder"; }))
      << davFolders;
  auto davPages = openSealedRecord(dav / "snapshots" / "pages.json", secret);
  EXPECT_NE(davPages.dump().find(pageId), std::string::npos) << davPages;

  // The own service's store holds the collection as well: the manifest, the
  // folders and the page the scenario wrote, sealed.
  auto manifest = nlohmann::ordered_json::parse(readText(channelDir / "snapshots" / "manifest.json"), nullptr, false);
  EXPECT_TRUE(manifest.is_object()) << readText(channelDir / "snapshots" / "manifest.json");
  EXPECT_TRUE(fs::is_regular_file(channelDir / "folders" / "folder.json"));
  EXPECT_TRUE(fs::is_regular_file(channelDir / "pages" / pageId / "data.json")) << pageId;
  EXPECT_GE(service.syncTokenTakes(), 1);
  EXPECT_EQ(service.syncTokenTakes(), service.syncTokenReleases());
  EXPECT_EQ(readText(channelDir / "pages" / pageId / "data.json").find("Synced page"), std::string::npos);
  EXPECT_TRUE(fs::exists(out_ / "sync-local-account.png"));
}

// A PNG of 2 x 2 red pixels, written out whole so that the test does not depend
// on an image library.
const unsigned char kTinyPng[] = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00,
    0x00, 0x02, 0x00, 0x00, 0x00, 0x02, 0x08, 0x02, 0x00, 0x00, 0x00, 0xfd, 0xd4, 0x9a, 0x73, 0x00, 0x00, 0x00,
    0x10, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0xf8, 0xcf, 0xc0, 0x00, 0x44, 0x0c, 0x10, 0x0a, 0x00, 0x1f,
    0xee, 0x03, 0xfd, 0x8b, 0x5f, 0x14, 0xd4, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60,
    0x82};

// The value after `marker` on its line of the driver's output.
std::string printed(const std::string& output, const std::string& marker) {
  auto at = output.find(marker + " ");
  if (at == std::string::npos) return {};
  at += marker.size() + 1;
  return output.substr(at, output.find('\n', at) - at);
}

// The one file named `name` below `root`, or an empty path.
std::filesystem::path findFile(const std::filesystem::path& root, const std::string& name) {
  std::filesystem::path found;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (e.is_regular_file() && e.path().filename() == name) found = e.path();
  }
  return found;
}

// Attaching a file and a picture through the system's file dialogs, the
// camera that this machine lacks, copying the picture and saving the file.
TEST_F(HostEndToEnd, PageFilesThroughTheFileDialogsAndTheClipboard) {
  namespace fs = std::filesystem;
  auto pick = home_.path() / "pick";
  auto saved = home_.path() / "saved";
  fs::create_directories(pick);
  fs::create_directories(saved);
  const std::string notes = "flight AB123, seat 14C\n";
  std::ofstream(pick / "notes.txt", std::ios::binary) << notes;
  const std::string png(reinterpret_cast<const char*>(kTinyPng), sizeof kTinyPng);
  std::ofstream(pick / "dot.png", std::ios::binary) << png;

  auto r = launch("files", " VELLARI_E2E_PICK_DIR=" + quote(pick.string()) +
                               " VELLARI_E2E_SAVE_DIR=" + quote(saved.string()));
  expectChecksPassed(r, {"attach_dialog_any_file", "file_attached_toast", "file_attached_to_page",
                         "picture_dialog_images_only", "picture_attached_and_shown", "camera_not_available_shown",
                         "camera_attached_nothing", "image_copied_toast", "image_on_clipboard_as_png",
                         "save_dialog_proposes_the_name", "file_saved_toast"});

  // The page's content references both files by their page-file addresses,
  // and each is stored under its asset id as it was picked.
  std::string fileId = printed(r.output, "FILE_ASSET"), pictureId = printed(r.output, "PICTURE_ASSET");
  ASSERT_FALSE(fileId.empty()) << r.output;
  ASSERT_FALSE(pictureId.empty()) << r.output;
  std::string pageId = sql("select id from page_table");
  pageId = pageId.substr(0, pageId.find('\n'));
  auto assets = nlohmann::ordered_json::parse(
      sql("select json_group_array(json(value)) from page_table, json_each(json_extract(content, '$.data')) "
          "where json_extract(value, '$.url') is not null"),
      nullptr, false);
  ASSERT_TRUE(assets.is_array() && assets.size() == 2) << assets;
  EXPECT_EQ(assets[0]["id"], fileId);
  EXPECT_EQ(assets[0]["type"], "file");
  EXPECT_EQ(assets[0]["url"], "/_vellari_pagelocalfile?pageId=" + pageId + "&assetId=" + fileId);
  EXPECT_EQ(assets[0]["name"], "notes.txt");
  EXPECT_EQ(assets[0]["mimeType"], "text/plain");
  EXPECT_EQ(assets[0]["size"], notes.size());
  EXPECT_EQ(assets[1]["id"], pictureId);
  EXPECT_EQ(assets[1]["type"], "image");
  EXPECT_EQ(assets[1]["mimeType"], "image/png");
  auto data = home_.path() / ".local/share/com.brightquarry.pembrik";
  auto storedFile = findFile(data, fileId), storedPicture = findFile(data, pictureId);
  ASSERT_FALSE(storedFile.empty());
  ASSERT_FALSE(storedPicture.empty());
  EXPECT_EQ(readText(storedFile), notes);
  EXPECT_EQ(readText(storedPicture), png);
  EXPECT_NE(storedFile.string().find("/pages/" + pageId + "/assets/"), std::string::npos) << storedFile;
  // Saved where the dialog pointed, with the bytes of the page file.
  EXPECT_EQ(readText(saved / "notes.txt"), notes);
  EXPECT_TRUE(fs::exists(out_ / "files-attached.png"));
}

// The releases of the web service in the account window, and the update
// check against the appcast feed that the releases name: the newer version is
// offered with its download page, which opens in the browser.
TEST_F(HostEndToEnd, ReleasesAndTheUpdateCheck) {
  namespace fs = std::filesystem;
  test::FakeWebService service(home_.path() / "web-service-files", {.lifetime = std::chrono::minutes(5)});
  const std::string download = "https://downloads.e2e.invalid/vellari-9.9.0.tar.xz";
  service.setReleases({{"macos", {{"version", "9.9.0"}, {"build", 990}, {"appcastUrl", service.url("/feeds/appcast.xml")}}},
                       {"windows", {{"version", "9.8.0"}}}});
  service.setStaticFile(
      "/feeds/appcast.xml",
      test::LoopbackResponse::text(
          R"(<?xml version="1.0" encoding="utf-8"?>
<rss version="2.0" xmlns:sparkle="http://www.andymatuschak.org/xml-namespaces/sparkle">
  <channel><title>vellari</title>
    <item><title>Version 9.9.0</title><sparkle:version>990</sparkle:version>
      <sparkle:shortVersionString>9.9.0</sparkle:shortVersionString>
      <enclosure url=")" + download + R"(" length="10" type="application/octet-stream"/></item>
  </channel>
</rss>)",
          200, "application/rss+xml"));
  auto assets = assetsWithWebService(home_.path() / "packaged", service.origin());

  auto r = launch("updates", " VELLARI_ASSETS_DIR=" + quote(assets.string()) +
                                 " VELLARI_E2E_CONFIG_URL=" + quote(service.url("/config/v1/config.json")) +
                                 " VELLARI_E2E_DOWNLOAD_URL=" + quote(download) +
                                 " VELLARI_E2E_MISSING_FEED=" + quote(service.url("/feeds/missing.xml")));
  expectChecksPassed(r, {"releases_listed", "update_offered_with_its_download_page",
                         "download_page_opened_in_browser", "update_check_answered",
                         "update_failure_told_in_a_sentence"});
  EXPECT_GE(service.countRequests("/api/app/releases"), 2u);  // the list, then the check's feed
  EXPECT_EQ(service.countRequests("/feeds/appcast.xml"), 1u);
  // Nothing was downloaded: the browser got the page, and only that.
  EXPECT_EQ(readText(browserLog_), download + "\n");
  EXPECT_TRUE(fs::exists(out_ / "updates-update-dialog.png"));
}

// The sign-in callbacks end to end: the stub browser answers each
// authorisation as its provider would, by opening the app's callback address
// (with the state it was sent) through a second launch of the program, which
// hands it to the running one. The drives' codes are exchanged at the test's
// token endpoints, Baidu Pan's at the test's web service.
TEST_F(HostEndToEnd, SignInCallbacksReachTheRunningApp) {
  namespace fs = std::filesystem;
  auto forge = home_.path() / "forge-state";
  test::LoopbackHttpServer tokens(
      [](const test::LoopbackRequest& req) {
        if (req.method != "POST") return test::LoopbackResponse::text("method", 405);
        if (req.path() == "/google/token") {
          return test::LoopbackResponse::json(
              R"({"access_token":"g-access","refresh_token":"g-refresh","expires_in":3599,"id_token":"g-id"})");
        }
        if (req.path() == "/dropbox/oauth2/token") {
          return test::LoopbackResponse::json(R"({"access_token":"d-access","expires_in":14400})");
        }
        if (req.path() == "/onedrive/token") {
          return test::LoopbackResponse::json(R"({"access_token":"o-access","refresh_token":"o-refresh"})");
        }
        return test::LoopbackResponse::text("missing", 404);
      },
      {.lifetime = std::chrono::minutes(5)});
  test::FakeWebService service(home_.path() / "web-service-files", {.lifetime = std::chrono::minutes(5)});
  service.setTokens("e2e-access", "e2e-refresh");
  service.setRoute("POST", "/api/oauth/baidu-pan/token", [](const test::LoopbackRequest&) {
    return test::FakeWebService::envelope(
        0, {{"access_token", "b-access"}, {"refresh_token", "b-refresh"}, {"expires_in", 2592000}});
  });
  auto assets = assetsWithWebService(home_.path() / "packaged", service.origin());
  {
    std::ofstream stub(stub_);
    stub << "#!/bin/bash\n"
         << "printf '%s\\n' \"$1\" >> " << quote(browserLog_.string()) << "\n"
         << "query=\"${1#*\\?}\"\n"
         << "param() { printf '%s' \"$query\" | tr '&' '\\n' | sed -n \"s/^$1=//p\" | head -n 1; }\n"
         << "decode() { local s=\"${1//+/ }\"; printf '%b' \"${s//%/\\\\x}\"; }\n"
         << "state=$(decode \"$(param state)\")\n"
         << "redirect=$(decode \"$(param redirect_uri)\")\n"
         << "if [ -e " << quote(forge.string()) << " ]; then state=forged; fi\n"
         << "case \"$redirect\" in\n"
         << "  '') exit 0 ;;\n"
         // Apple posts to the web service, which sends the browser on to the app's scheme.
         << "  */api/oauth/apple/callback) callback='vellari-apple://callback?code=e2e-code&username=e2e%40example.com' ;;\n"
         << "  *) callback=\"$redirect?code=e2e-code\" ;;\n"
         << "esac\n"
         << "if [ -n \"$state\" ]; then callback=\"$callback&state=$state\"; fi\n"
         << quote(driver_.string()) << " open \"$callback\" &\n";
  }
  auto r = launch("signin", " VELLARI_E2E_FORGE=" + quote(forge.string()) + " VELLARI_ASSETS_DIR=" +
                                quote(assets.string()) + " VELLARI_E2E_CONFIG_URL=" +
                                quote(service.url("/config/v1/config.json")) +
                                " VELLARI_E2E_OAUTH_ORIGIN=" + quote(tokens.origin()));
  expectChecksPassed(r, {"github_sign_in_through_browser_callback", "browser_opened_github_authorisation",
                         "apple_sign_in_through_browser_callback", "google_sign_in_exchanges_the_code",
                         "google_drive_authorised", "dropbox_authorised", "onedrive_authorised",
                         "baidu_pan_authorised_through_the_web_service", "forged_state_refused"});

  // The browser saw each provider's authorisation address, in the order of
  // the clicks.
  std::vector<std::string> opened;
  {
    std::istringstream lines(readText(browserLog_));
    for (std::string line; std::getline(lines, line);) opened.push_back(line);
  }
  const std::vector<std::string> hosts = {
      "https://github.com/login/oauth/authorize?",         "https://appleid.apple.com/auth/authorize?",
      "https://accounts.google.com/o/oauth2/v2/auth?",     "https://accounts.google.com/o/oauth2/v2/auth?",
      "https://www.dropbox.com/oauth2/authorize?",         "https://login.microsoftonline.com/common/oauth2/v2.0/authorize?",
      "https://openapi.baidu.com/oauth/2.0/authorize?",    "https://github.com/login/oauth/authorize?"};
  ASSERT_EQ(opened.size(), hosts.size()) << readText(browserLog_);
  for (std::size_t i = 0; i < hosts.size(); ++i) EXPECT_EQ(opened[i].rfind(hosts[i], 0), 0u) << opened[i];

  // Each exchange carried the callback's code and the verifier of the
  // challenge that its authorisation address sent.
  auto exchanges = tokens.requests();
  const std::vector<std::pair<std::string, std::size_t>> want = {
      {"/google/token", 2}, {"/google/token", 3}, {"/dropbox/oauth2/token", 4}, {"/onedrive/token", 5}};
  ASSERT_EQ(exchanges.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(exchanges[i].path(), want[i].first);
    auto form = test::queryParameters("?" + exchanges[i].body);
    auto sent = test::queryParameters(opened[want[i].second]);
    EXPECT_EQ(form["code"], "e2e-code");
    EXPECT_EQ(form["grant_type"], "authorization_code");
    EXPECT_EQ(form["client_id"], sent["client_id"]);
    EXPECT_EQ(form["redirect_uri"], sent["redirect_uri"]);
    // S256: the challenge is the verifier's SHA-256 in URL-safe Base64.
    EXPECT_EQ(base64UrlEncode(digest::sha256(form["code_verifier"])), sent["code_challenge"]) << exchanges[i].body;
  }
  // Baidu Pan's code went to the web service as the signed-in account, with
  // the state it was sent coming back on its callback.
  EXPECT_FALSE(test::queryParameters(opened[6])["state"].empty());
  bool baidu = false;
  for (const auto& req : service.requests()) {
    if (req.path() != "/api/oauth/baidu-pan/token") continue;
    baidu = true;
    EXPECT_EQ(req.header("authorization").value_or(""), "Bearer e2e-access");
    EXPECT_EQ(nlohmann::json::parse(req.body),
              (nlohmann::json{{"code", "e2e-code"}, {"redirect_uri", "vellari-baidu-pan://oauth2redirect"}}));
  }
  EXPECT_TRUE(baidu);
  EXPECT_TRUE(fs::exists(out_ / "signin-signed-in.png"));
}

// ---- journeys: a person's sessions across restarts of the program

// A folder with two small files for the file dialogs.
std::filesystem::path pickFolder(const std::filesystem::path& home) {
  auto pick = home / "pick";
  std::filesystem::create_directories(pick);
  std::ofstream(pick / "notes.txt", std::ios::binary) << "flight AB123, seat 14C\n";
  std::ofstream(pick / "dot.png", std::ios::binary).write(reinterpret_cast<const char*>(kTinyPng), sizeof kTinyPng);
  return pick;
}

TEST_F(HostEndToEnd, JourneyTextTypedBeforeCtrlQIsKeptAndRightClickOffersNoNavigation) {
  auto pick = pickFolder(home_.path());
  const std::string env = " VELLARI_E2E_PICK_DIR=" + quote(pick.string());
  auto edit = launch("journey-edit", env);
  expectChecksPassed(edit, {"journey_file_dialog", "journey_picture_dialog", "typed_text_not_saved_yet",
                            "quit_bound_to_ctrl_q"});
  // Stored before the process ended, not only shown as "Edited".
  EXPECT_EQ(sql("select json_extract(content, '$.titleConfig.title'), text_content from page_table"),
            "Day one|first line\ntyped just before quitting\n");

  auto restart = launch("journey-edit-restart");
  expectChecksPassed(restart, {"typed_text_kept_after_quit", "files_kept_after_restart"});

  auto menu = launch("journey-context-menu");
  expectChecksPassed(menu, {"context_menu_keeps_editing_items", "context_menu_has_no_navigation",
                            "page_unchanged_after_right_click", "history_navigation_refused"});
  EXPECT_EQ(sql("select json_extract(content, '$.titleConfig.title'), text_content from page_table"),
            "Day one|first line\ntyped just before quitting\n");
}

TEST_F(HostEndToEnd, JourneySignedInAccountRestartsAndASecondDeviceGetsTheCollection) {
  namespace fs = std::filesystem;
  VELLARI_REQUIRE_PEER(apache, "apache");
  test::FakeWebService service(home_.path() / "web-service-files", {.lifetime = std::chrono::minutes(5)});
  service.setTokens("e2e-access", "e2e-refresh");
  auto assets = assetsWithWebService(home_.path() / "packaged", service.origin());
  auto pick = pickFolder(home_.path());
  const std::string baseDir = test::uniqueBucketName();
  const std::string env = " VELLARI_ASSETS_DIR=" + quote(assets.string()) +
                          " VELLARI_E2E_CONFIG_URL=" + quote(service.url("/config/v1/config.json")) +
                          " VELLARI_E2E_PICK_DIR=" + quote(pick.string()) +
                          " VELLARI_E2E_DAV_URL=" + quote(apache["VELLARI_APACHE_DAV_URL"]) +
                          " VELLARI_E2E_DAV_USER=" + quote(apache["VELLARI_APACHE_DAV_USER"]) +
                          " VELLARI_E2E_DAV_PASSWORD=" + quote(apache["VELLARI_APACHE_DAV_PASSWORD"]) +
                          " VELLARI_E2E_DAV_BASEDIR=" + quote(baseDir) + " VELLARI_E2E_DAV_STORE=" +
                          quote((fs::path(apache["VELLARI_APACHE_DAV_ROOT"]) / baseDir).string());

  auto first = launch("journey-account", env);
  expectChecksPassed(first, {"account_file_dialog", "widget_added", "account_synced_to_webdav",
                             "last_sync_time_after_run", "quit_bound_to_ctrl_q"});
  auto prefs = home_.path() / ".local/share/com.brightquarry.pembrik/app_preferences.json";
  EXPECT_EQ(nlohmann::ordered_json::parse(readText(prefs), nullptr, false).value("current_uid", ""), "e2e-user-1");
  const std::string lastSync = printed(first.output, "LAST_SYNC");
  EXPECT_FALSE(lastSync.empty());

  // The start that aborted for every account but the local one.
  auto restart = launch("journey-account-restart", env);
  expectChecksPassed(restart, {"window_hidden_until_app_shows_it", "account_current_after_restart",
                               "last_sync_time_kept"});
  EXPECT_EQ(printed(restart.output, "LAST_SYNC"), lastSync);

  test::TempDir second;
  auto other = launch("journey-second-device", env, second.path());
  expectChecksPassed(other, {"second_device_synced", "second_device_serves_the_file"});
  for (const char* query :
       {"select title from folder_table where uid = 'e2e-user-1' order by title",
        "select p.id, json_extract(p.content, '$.titleConfig.title'), p.text_content, f.title from page_table p "
        "left join folder_table f on f.id = p.pid where p.uid = 'e2e-user-1' order by p.id",
        "select id, json_extract(data, '$.type'), json_extract(data, '$.data.zone') from widget_table order by id"}) {
    std::string here = sql(query), there = sql(query, second.path());
    EXPECT_FALSE(here.empty()) << query;
    EXPECT_EQ(there, here) << query;
  }
  EXPECT_EQ(sql("select count(*) from widget_table", second.path()), "1\n");
}

TEST_F(HostEndToEnd, JourneySecurePageFileOpensOnlyWhenPolkitSaysYes) {
  namespace fs = std::filesystem;
  if (session_.allow.empty()) {
    if (test::inCi()) FAIL() << "peer polkit is not running";
    GTEST_SKIP() << "polkit decides here only with its peer: tests/peers/peer.sh start polkit";
  }
  auto pick = home_.path() / "pick";
  auto saved = home_.path() / "saved";
  fs::create_directories(pick);
  fs::create_directories(saved);
  // Over 512 KiB: stored with the masking cipher rather than the whole-file one.
  std::string scan(600 * 1024 + 7, '\0');
  for (std::size_t i = 0; i < scan.size(); ++i) scan[i] = static_cast<char>((i * 2654435761u) >> 13);
  std::ofstream(pick / "scan.bin", std::ios::binary) << scan;
  const std::string env = " VELLARI_E2E_PICK_DIR=" + quote(pick.string()) +
                          " VELLARI_E2E_SAVE_DIR=" + quote(saved.string());

  std::ofstream(session_.allow).put('\n');
  auto allowed = launch("journey-secure", env);
  fs::remove(session_.allow);
  expectChecksPassed(allowed, {"secure_file_dialog", "secure_file_saved_after_authentication",
                               "secure_file_served_after_authentication"});
  EXPECT_TRUE(readText(saved / "scan.bin") == scan) << "the saved file is not the file attached";
  const std::string assetId = printed(allowed.output, "SECURE_ASSET");
  ASSERT_FALSE(assetId.empty()) << allowed.output;
  auto stored = findFile(home_.path() / ".local/share/com.brightquarry.pembrik", assetId);
  ASSERT_FALSE(stored.empty());
  const std::string sealed = readText(stored);
  EXPECT_EQ(sealed.size(), scan.size());
  EXPECT_FALSE(sealed == scan) << "stored in clear";

  // A minute later: the success the app remembers for 60 s has run out.
  forgetRememberedAuthentication();
  if (HasFatalFailure()) return;
  fs::remove(saved / "scan.bin");
  auto denied = launch("journey-secure-denied", env);
  expectChecksPassed(denied, {"secure_file_not_served_when_refused", "secure_save_refused_clearly"});
  EXPECT_TRUE(fs::is_empty(saved));
  EXPECT_TRUE(readText(stored) == sealed) << "the stored file changed";
}

// ---- what a person reaches from the window beyond folders and pages

TEST_F(HostEndToEnd, PinsTheDashboardTheSearchOverTextAndTheChineseWindow) {
  auto first = launch("features");
  expectChecksPassed(first, {"pin_offered_for_page", "pinned_page_first", "pinned_folder_first",
                             "unpinned_folder_back_in_place", "folder_arrow_collapses_and_expands",
                             "delete_question_names_the_folder", "button_row_does_not_move_with_save_state",
                             "delete_stays_beside_save", "delete_question_names_the_page",
                             "take_photo_not_offered_without_camera", "camera_failure_told_in_a_sentence",
                             "widget_added_and_moved", "widget_changed_and_removed", "search_finds_words_in_the_text",
                             "search_pages_to_a_second_screen", "search_folds_case_beyond_ascii",
                             "search_keeps_to_its_scope", "local_account_named_in_sync_panel", "language_dialog_shown",
                             "language_switch_keeps_the_open_page", "chinese_editor_translated",
                             "language_switch_reaches_the_menu"});
  EXPECT_EQ(sql("select json_extract(content, '$.titleConfig.title') from page_table where pined = 1"), "Gamma\n");
  EXPECT_EQ(sql("select count(*) from folder_table where pined = 1"), "0\n");
  EXPECT_EQ(sql("select json_extract(data, '$.type') || '=' || coalesce(json_extract(data, '$.data.zone'), "
                "json_extract(data, '$.data.text')) from widget_table order by rowid"),
            "clock=Europe/Oslo\nnote=Buy oat milk\n");
  for (const char* shot : {"features-pinned-page.png", "features-widgets.png", "features-search.png",
                           "features-search-more.png", "features-chinese-editor.png"}) {
    EXPECT_TRUE(std::filesystem::exists(out_ / shot)) << shot;
  }

  // In the Chinese window the host's own menu, update offer and file dialogs
  // are Chinese too: an appcast that offers a newer version, a file to attach.
  const std::string download = "https://downloads.e2e.invalid/vellari-9.9.0.tar.xz";
  test::LoopbackHttpServer feed([&download](const test::LoopbackRequest&) {
    return test::LoopbackResponse::text(
        R"(<?xml version="1.0" encoding="utf-8"?>
<rss version="2.0" xmlns:sparkle="http://www.andymatuschak.org/xml-namespaces/sparkle">
  <channel><title>vellari</title>
    <item><title>Version 9.9.0</title><sparkle:version>990</sparkle:version>
      <sparkle:shortVersionString>9.9.0</sparkle:shortVersionString>
      <enclosure url=")" + download + R"(" length="10" type="application/octet-stream"/></item>
  </channel>
</rss>)",
        200, "application/rss+xml");
  });
  auto pick = home_.path() / "pick";
  std::filesystem::create_directories(pick);
  std::ofstream(pick / "receipt.txt", std::ios::binary) << "paid in full\n";
  auto chinese = launch("features-chinese", " VELLARI_E2E_FEED=" + quote(feed.url("/appcast.xml")) +
                                                " VELLARI_E2E_PICK_DIR=" + quote(pick.string()));
  expectChecksPassed(chinese, {"chinese_after_restart", "chinese_start_translated", "chinese_folder_translated",
                               "chinese_page_translated", "chinese_delete_question", "chinese_menu_from_start",
                               "chinese_update_offer", "chinese_attach_dialog", "chinese_save_dialog",
                               "chinese_search_translated", "chinese_dashboard_translated",
                               "chinese_sync_panel_translated", "chinese_account_window_translated"});
  for (const char* shot : {"features-chinese-chinese-update-offer.png", "features-chinese-chinese-save-dialog.png"}) {
    EXPECT_TRUE(std::filesystem::exists(out_ / shot)) << shot;
  }
  // A font with Chinese glyphs is there for the window to draw them.
  EXPECT_NE(runCommand("fc-list :lang=zh family").output, "");
}

TEST_F(HostEndToEnd, SecurePageMadeInTheWindowOpensItsFileOnlyAfterAuthentication) {
  namespace fs = std::filesystem;
  if (session_.allow.empty()) {
    if (test::inCi()) FAIL() << "peer polkit is not running";
    GTEST_SKIP() << "polkit decides here only with its peer: tests/peers/peer.sh start polkit";
  }
  auto pick = home_.path() / "pick";
  fs::create_directories(pick);
  std::ofstream(pick / "secret.txt", std::ios::binary) << "account 12-345-678\n";
  const std::string env = " VELLARI_E2E_PICK_DIR=" + quote(pick.string());

  std::ofstream(session_.allow).put('\n');
  auto allowed = launch("features-secure", env);
  fs::remove(session_.allow);
  expectChecksPassed(allowed, {"secure_attach_dialog", "secure_page_made_in_the_window",
                               "secure_file_opened_after_authentication"});
  EXPECT_EQ(sql("select type from page_table"), "secdocs\n");
  EXPECT_TRUE(fs::exists(out_ / "features-secure-secure-opened.png"));

  // The success the app remembers for 60 s is gone, as a minute later.
  forgetRememberedAuthentication();
  if (HasFatalFailure()) return;
  auto denied = launch("features-secure-denied", env);
  expectChecksPassed(denied, {"secure_file_refused_in_a_sentence"});
  EXPECT_TRUE(fs::exists(out_ / "features-secure-denied-secure-refused.png"));
}

}  // namespace
}  // namespace vellari
