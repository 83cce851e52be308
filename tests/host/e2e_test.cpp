// The host end to end: the real program and library in a real WebKitGTK
// view under Xvfb, with a temporary home, driven through the web
// application's own controls (host/e2e/driver.cpp plays the user).
#include "support/test_env.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace vellari {
namespace {

// The shell's own lookup decides: status 0 means the program was found, and the printed path is
// thrown away. The name goes into the line unquoted, so callers pass plain program names.
bool onPath(const std::string& program) {
  return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

struct RunResult {
  // Stays -1 when the command could not be started or was ended by a signal, so a comparison with
  // 0 fails in those cases too.
  int status = -1;
  std::string output;
};

// Joins error output to standard output, so checks and failure messages see both in one text.
RunResult runCommand(const std::string& command) {
  RunResult r;
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (!p) return r;
  std::array<char, 4096> buf{};
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) r.output.append(buf.data(), n);
  // The loop above has read to the end of the pipe by now. pclose waits for the shell to exit and
  // returns a wait status, not the exit code, so the next line decodes it.
  int rc = pclose(p);
  r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return r;
}

std::string quote(const std::string& s) {
  // Inside single quotes the shell interprets nothing, but a single quote can't stand there
  // either. Each one therefore closes the string, adds an escaped quote and opens it again: it's
  // becomes 'it'\''s'.
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

class HostEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip during set-up also keeps the test body from running, so the bodies can rely on every
    // path set below.
    if (!onPath("xvfb-run")) GTEST_SKIP() << "xvfb-run is not installed";
    driver_ = test::binaryDir() / "vellari_e2e_driver";
    if (!std::filesystem::exists(driver_)) GTEST_SKIP() << "the end-to-end driver was not built";
    out_ = test::binaryDir() / "test-output" / "host-e2e";
    std::filesystem::create_directories(out_);
    browserLog_ = home_.path() / "browser.log";
    auto stub = home_.path() / "browser-stub.sh";
    std::ofstream(stub) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> " << quote(browserLog_.string()) << "\n";
    chmod(stub.c_str(), 0755);
    stub_ = stub;
  }

  // Runs the driver once for one scenario. Launches within a test share home_, so a later one
  // finds what an earlier one stored, while each test has a fixture and therefore a home of its
  // own.
  RunResult launch(const std::string& scenario) {
    auto h = home_.str();
    // Cuts the program off from the developer's session: no inherited bus or Wayland display, and
    // every XDG folder inside the temporary home. Empty LC_ALL and LANGUAGE leave the language to
    // LANG, and the x11 backend makes GDK use the virtual display.
    std::string env = "env -u DBUS_SESSION_BUS_ADDRESS -u WAYLAND_DISPLAY HOME=" + quote(h) +
                      " XDG_DATA_HOME=" + quote(h + "/.local/share") + " XDG_CONFIG_HOME=" + quote(h + "/.config") +
                      " XDG_CACHE_HOME=" + quote(h + "/.cache") + " XDG_RUNTIME_DIR=" + quote(h + "/run") +
                      " LANG=en_US.UTF-8 LC_ALL= LANGUAGE= GDK_BACKEND=x11 BROWSER=" + quote(stub_.string()) +
                      " VELLARI_E2E_BROWSER_LOG=" + quote(browserLog_.string());
    std::filesystem::create_directories(home_.path() / "run");
    // The XDG rules ask for a runtime directory that only its owner can enter.
    chmod((home_.path() / "run").c_str(), 0700);
    // A hanging run is ended after 150 seconds, and timeout then exits with 124, which fails the
    // status check. The -a option picks a free display number, and dbus-run-session supplies a
    // private session bus.
    auto r = runCommand(env + " timeout 150 xvfb-run -a -s '-screen 0 1600x1000x24' dbus-run-session -- " +
                        quote(driver_.string()) + " " + scenario + " " + quote(out_.string()));
    // Written before the caller checks anything, so a failing run leaves its log as well.
    std::ofstream(out_ / (scenario + ".log")) << r.output;
    return r;
  }

  // Reads the database with a separate program, independent of the application's own code. Rows
  // end in a newline and columns are joined by "|". An sqlite3 error message lands in the same
  // text and so fails the comparison.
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
  // A check that never ran leaves neither a FAIL line nor necessarily a bad exit status, so each
  // expected name must appear with its ok.
  for (const auto& n : names) EXPECT_NE(r.output.find("CHECK " + n + " ok"), std::string::npos) << n << "\n" << r.output;
}

TEST_F(HostEndToEnd, CreatesFolderAndPageKeepsThemAcrossARestart) {
  // launch needs the first program and sql the second.
  if (!onPath("dbus-run-session") || !onPath("sqlite3")) GTEST_SKIP() << "dbus-run-session or sqlite3 missing";
  auto first = launch("first");
  expectChecksPassed(first, {"window_hidden_at_start", "window_hidden_until_app_shows_it", "start_address_origin",
                             "start_address_query", "folder_created_through_controls",
                             "page_created_through_controls", "resize_keeps_page", "resize_stores_size",
                             "cross_origin_frame_reaches_no_handler", "cross_origin_frame_no_native_call",
                             "new_window_link_opens_in_browser", "view_stays_on_its_page"});
  // What the controls did is in the database file.
  EXPECT_EQ(sql("select title from folder_table"), "Trip notes\n");
  // The last column compares the page's parent with the folder's id and prints 1 when they match.
  // The subquery relies on there being one folder, which the check before it established.
  auto page = sql("select json_extract(content, '$.titleConfig.title'), text_content, "
                  "pid = (select id from folder_table) from page_table");
  EXPECT_EQ(page, "Packing list|socks\nmap of the coast|1\n");
  // Asks the stored data, not the driver's report, whether a folder with this title prefix was
  // created.
  EXPECT_EQ(sql("select count(*) from folder_table where title like 'EVIL%'"), "0\n");
  EXPECT_TRUE(std::filesystem::exists(out_ / "first-final.png"));

  // Same home_ as the first launch, so the driver has to find the folder and window size stored
  // there.
  auto second = launch("restart");
  expectChecksPassed(second, {"window_hidden_at_start", "window_hidden_until_app_shows_it", "listed_after_restart",
                              "stored_size_used_at_start"});
  EXPECT_TRUE(std::filesystem::exists(out_ / "restart-restart.png"));
}

TEST_F(HostEndToEnd, SyncPanelSaysWhenSyncIsImpossibleAndStoresTheChosenTarget) {
  if (!onPath("dbus-run-session") || !onPath("sqlite3")) GTEST_SKIP() << "dbus-run-session or sqlite3 missing";
  auto r = launch("sync");
  expectChecksPassed(r, {"local_account_cannot_sync", "text_cipher_through_bridge", "panel_lists_targets",
                         "own_service_needs_no_settings", "own_service_stored", "own_service_marked_in_use",
                         "run_answer_shown"});
  // The panel wrote the choice into the account's record, where channel
  // resolution reads it.
  EXPECT_EQ(sql("select json_extract(data, '$.sync.channel_id'), json_extract(data, '$.sync.channel_origin') "
                "from user_table where id = 'e2e-user-1'"),
            "0|0\n");
  EXPECT_TRUE(std::filesystem::exists(out_ / "sync-local-account.png"));
}

}  // namespace
}  // namespace vellari
