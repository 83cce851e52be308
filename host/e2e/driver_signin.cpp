// Sign-in and drive authorisation through the system browser: each flow of
// the account window, its callback handed over by a second launch of the
// program, and a forged answer refused.
#include "components/webview/commands/auth.h"
#include "driver.h"
#include "platform_gtk.h"

#include <cstdlib>
#include <fstream>
#include <string>

namespace vellari::e2e {
namespace {

// ---- sign-in and drive authorisation beyond GitHub

// Clicks the account window's button for `action` and checks the sentence
// it shows once the flow ended.
void accountFlow(Driver& d, const std::string& action, const std::string& check,
                 std::function<bool(const std::string&)> accept) {
  d.steps.push_back([&d, action, check, accept] {
    clickJs(d, "button[data-action=" + action + "]", [&d, action, check, accept] {
      d.waitFor(action + " finished",
                "const r = document.getElementById('account-result');"
                "return !!r && r.getAttribute('data-kind') !== 'busy' && r.textContent !== '';",
                30000, [&d, check, accept] {
                  d.js("return document.getElementById('account-result').textContent;", [&d, check, accept](Json t) {
                    std::string text = t.is_string() ? t.get<std::string>() : t.dump();
                    d.check(check, accept(text), text);
                    d.runNext();
                  });
                });
    });
  });
}

bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// The token endpoints of the drives (and Google's sign-in) are the test's
// fake at VELLARI_E2E_OAUTH_ORIGIN; the authorisation addresses stay the
// providers' own, which only the stub browser sees.
void useTestTokenEndpoints() {
  std::string origin = envOr("VELLARI_E2E_OAUTH_ORIGIN");
  if (origin.empty()) return;
  vellari::OAuthEndpoints e;
  e.googleToken = origin + "/google/token";
  e.dropboxToken = origin + "/dropbox/oauth2/token";
  e.oneDriveToken = origin + "/onedrive/token";
  vellari::setOAuthEndpointsForTests(e);
}

void moreSignInFlows(Driver& d) {
  d.steps.push_back([&d] {
    useTestConfiguration();
    useTestTokenEndpoints();
    d.runNext();
  });
  accountFlow(d, "oauthApple", "apple_sign_in_through_browser_callback",
              [](const std::string& t) { return t == "Apple accepted the sign-in of e2e@example.com."; });
  accountFlow(d, "oauthGoogle", "google_sign_in_exchanges_the_code",
              [](const std::string& t) { return t == "Google accepted the sign-in."; });
  accountFlow(d, "oauthGoogleDrive", "google_drive_authorised",
              [](const std::string& t) { return startsWith(t, "Google Drive is authorised until "); });
  accountFlow(d, "oauthDropbox", "dropbox_authorised",
              [](const std::string& t) { return startsWith(t, "Dropbox is authorised until "); });
  accountFlow(d, "oauthOneDrive", "onedrive_authorised",
              [](const std::string& t) { return startsWith(t, "OneDrive is authorised until "); });
  // Baidu Pan's code goes to the app's own web service, as the signed-in account.
  d.steps.push_back([&d] {
    signInTestAccount(d, [&d] {
      d.waitFor("account window ready again", "return document.body.getAttribute('data-account-ready') === 'true';",
                5000, [&d] { clickJs(d, "#open-account", [&d] { d.runNext(); }); });
    });
  });
  accountFlow(d, "oauthBaiduPan", "baidu_pan_authorised_through_the_web_service",
              [](const std::string& t) { return startsWith(t, "Baidu Pan is authorised until "); });
}

}  // namespace

// Sign-in through the browser: the web application's account window starts
// each flow, the stub browser (BROWSER) logs the authorisation address
// and hands the callback address to a second launch of the program, which
// passes it to this running instance. The stub echoes the state it was sent,
// or, once the file VELLARI_E2E_FORGE exists, a forged one.
void signinScenario(Driver& d) {
  auto& s = d.steps;
  addCommonStart(d);
  s.push_back([&d] {
    d.waitFor("account window ready", "return document.body.getAttribute('data-account-ready') === 'true';", 5000,
              [&d] { clickJs(d, "#open-account", [&d] { d.runNext(); }); });
  });
  const std::string result = "const r = document.getElementById('account-result'); return r ? r.textContent : '';";
  s.push_back([&d, result] {
    clickJs(d, "button[data-action=oauthGithub]", [&d, result] {
      d.waitFor("GitHub sign-in finished",
                "const r = document.getElementById('account-result'); return !!r && r.getAttribute('data-kind') !== 'busy'"
                " && r.textContent !== '';",
                30000, [&d, result] {
                  d.js(result, [&d](Json text) {
                    d.check("github_sign_in_through_browser_callback",
                            text.is_string() && text.get<std::string>().find("GitHub accepted") != std::string::npos,
                            text.dump());
                    const char* log = std::getenv("VELLARI_E2E_BROWSER_LOG");
                    std::string opened = readFile(log ? log : "");
                    d.check("browser_opened_github_authorisation",
                            opened.rfind("https://github.com/login/oauth/authorize?client_id=", 0) == 0 &&
                                opened.find("&state=") != std::string::npos,
                            opened);
                    d.screenshot("signed-in");
                    d.runNext();
                  });
                });
    });
  });
  moreSignInFlows(d);
  s.push_back([&d, result] {
    const char* forge = std::getenv("VELLARI_E2E_FORGE");
    std::ofstream(forge ? forge : "/dev/null") << "forged\n";
    clickJs(d, "button[data-action=oauthGithub]", [&d, result] {
      d.waitFor("forged callback answered",
                "const r = document.getElementById('account-result'); return !!r && r.getAttribute('data-kind') === 'error';",
                30000, [&d, result] {
                  d.js(result, [&d](Json text) {
                    d.check("forged_state_refused",
                            text == Json("Failed: The answer did not come from this sign-in: please sign in again."),
                            text.dump());
                    d.runNext();
                  });
                });
    });
  });
}

}  // namespace vellari::e2e
