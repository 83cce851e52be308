// The sync panel and the sync scenario: the local account that cannot sync,
// the text cipher through the bridge, a signed-in account choosing the own
// service and a WebDAV server (its connection test, its settings stored
// encrypted), and runs that fail and succeed against both.
#include "driver.h"
#include "platform_gtk.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace vellari::e2e {

// Has to be called from inside a running step: it queues nothing itself and hands control to
// `then` once the pane is visible and the body attribute reads 'ready'. Both conditions are tested
// because an unhidden pane alone does not show that its contents have been filled in. The callers
// here pass a `then` that advances the driver.
void openSyncPanel(Driver& d, std::function<void()> then) {
  clickJs(d, "#open-sync", [&d, then] {
    d.waitFor("sync panel ready",
              "return !document.getElementById('sync-pane').hidden && "
              "document.body.getAttribute('data-sync-panel') === 'ready';",
              20000, then);
  });
}

// One snapshot of the panel, taken in a single script so that its values belong to the same
// moment. A hidden message is reported as null, not as its leftover text, so null for `error`
// means that no error is on show. Checkbox inputs give a boolean and other inputs a string;
// `fields` keeps document order, which a later check compares exactly.
const char* kPanelView = R"JS(
const $ = (id) => document.getElementById(id);
return {impossible: $('sync-impossible').hidden ? null : $('sync-impossible').textContent,
        controls: !$('sync-controls').hidden,
        targets: Array.from($('sync-target').options).map(o => o.value),
        chosen: $('sync-target').value, current: $('sync-current').textContent,
        note: $('sync-target-note').textContent, result: $('sync-result').textContent,
        stateLine: $('sync-state-line').textContent, error: $('sync-error-box').hidden ? null : $('sync-error').textContent,
        account: $('sync-account').textContent, last: $('sync-last').textContent,
        status: document.body.getAttribute('data-sync-status'),
        fields: Array.from(document.querySelectorAll('#sync-settings input')).map(i => ({key: i.dataset.key,
          type: i.type, value: i.type === 'checkbox' ? i.checked : i.value}))};
)JS";

// The environment is read on the first call and kept for the rest of the process, so later changes
// to the variables have no effect. The returned reference stays valid, which lets the steps call
// this again instead of copying the settings into their captures.
const DavServer& davServer() {
  static const DavServer server = [] {
    // An unset variable becomes an empty string, since building a std::string from a null pointer
    // is undefined.
    auto env = [](const char* name) {
      const char* v = std::getenv(name);
      return std::string(v ? v : "");
    };
    // The values are positional: url, user, password, baseDir, store. Swapping two would still
    // compile, as they are all strings.
    return DavServer{env("VELLARI_E2E_DAV_URL"), env("VELLARI_E2E_DAV_USER"), env("VELLARI_E2E_DAV_PASSWORD"),
                     env("VELLARI_E2E_DAV_BASEDIR"), env("VELLARI_E2E_DAV_STORE")};
  }();
  return server;
}

// Starts a run with the panel's button and waits for the panel's answer.
void runFromPanel(Driver& d, const std::string& what) {
  // Click and wait are separate steps, both appended at the time of the call, so a caller's own
  // check has to be pushed after this call to see the result.
  d.steps.push_back([&d] { clickJs(d, "#sync-run", [&d] { d.runNext(); }); });
  d.steps.push_back([&d, what] {
    // Either outcome ends the wait, so a failed run is reported by the check that follows and not
    // as a timeout. That check has to tell the two texts apart; reaching the next step proves
    // nothing about success.
    d.waitFor(what,
              "const t = document.getElementById('sync-result').textContent;"
              "return t.startsWith('Sync finished') || t.startsWith('Sync failed');",
              60000, [&d] { d.runNext(); });
  });
}

// The sync panel's WebDAV target with the test server's settings, saved as
// the account's choice.
void chooseDavTarget(Driver& d) {
  auto& s = d.steps;
  s.push_back([&d] { openSyncPanel(d, [&d] { d.runNext(); }); });
  s.push_back([&d] {
    // Assigning `value` from a script fires no change event, so it is dispatched by hand; the
    // panel's reaction to it is what the following wait depends on.
    d.js("const sel = document.getElementById('sync-target'); sel.value = 'webdav';"
         "sel.dispatchEvent(new Event('change')); return true;",
         [&d](Json) {
           // The setting inputs depend on the chosen target, so typing must not begin before the
           // password field exists.
           d.waitFor("webdav fields", "return !!document.getElementById('sync-field-password');", 5000,
                     [&d] { d.runNext(); });
         });
  });
  s.push_back([&d] { typeJs(d, "#sync-field-endpoint", davServer().url, [&d] { d.runNext(); }); });
  s.push_back([&d] { typeJs(d, "#sync-field-username", davServer().user, [&d] { d.runNext(); }); });
  s.push_back([&d] { typeJs(d, "#sync-field-baseDir", davServer().baseDir, [&d] { d.runNext(); }); });
  s.push_back([&d] { typeJs(d, "#sync-field-password", davServer().password, [&d] { d.runNext(); }); });
  s.push_back([&d] { clickJs(d, "#sync-save", [&d] { d.runNext(); }); });
  s.push_back([&d] {
    // Waiting for the confirmation keeps whatever step comes next from starting while the settings
    // are still being saved.
    d.waitFor("webdav saved", "return document.getElementById('sync-result').textContent.startsWith('Saved');",
              10000, [&d] { d.runNext(); });
  });
}

// Queues a run and then its verdict, with `check` naming both the wait and the result.
void checkRunFinished(Driver& d, const std::string& check) {
  runFromPanel(d, check);
  d.steps.push_back([&d, check] {
    d.js(kPanelView, [&d, check](Json v) {
      // The wait accepts any text starting with 'Sync finished', but here the whole sentence must
      // match. The default Json(1) makes a snapshot without an `error` key fail, because 1 is not
      // null; a null default would let it pass.
      d.check(check, v.value("result", "") == "Sync finished." && v.value("error", Json(1)).is_null(), v.dump());
      d.runNext();
    });
  });
}

namespace {

// The test names its WebDAV server.
void requireDavServer(Driver& d) {
  auto& s = d.steps;
  s.push_back([&d] {
    // Checked before any other work of this scenario after the common start. Returning without
    // runNext keeps this step from moving on to steps that would type empty settings.
    if (!davServer().given()) {
      d.fail("dav_server_given", "VELLARI_E2E_DAV_URL, _USER, _PASSWORD, _BASEDIR and _STORE are needed");
      return;
    }
    useTestConfiguration();
    d.runNext();
  });
}

  // The local account cannot sync, and the panel says so instead of offering targets.
void localAccountCannotSync(Driver& d) {
  auto& s = d.steps;
  s.push_back([&d] { openSyncPanel(d, [&d] { d.runNext(); }); });
  s.push_back([&d] {
    d.js(kPanelView, [&d](Json v) {
      // `impossible` is null when the message is hidden. Mapping that to an empty string makes the
      // search below fail normally instead of throwing on a conversion from null.
      std::string text = v.value("impossible", Json()).is_string() ? v["impossible"].get<std::string>() : "";
      // The defaults are chosen to fail: a missing `controls` counts as true, and a missing
      // `status` as an empty string, so neither can pass as the local account's view.
      d.check("local_account_cannot_sync",
              text.find("cannot sync") != std::string::npos && v.value("controls", true) == false &&
                  v.value("status", "") == "local",
              v.dump());
      d.screenshot("local-account");
      d.runNext();
    });
  });
}

  // The text cipher of the app services through the real bridge.
void textCipherThroughBridge(Driver& d) {
  auto& s = d.steps;
  s.push_back([&d] {
    // Four calls cover a round trip and two refusals: encrypt a text, decrypt what came back,
    // decrypt the number 7, and ask for an action that does not exist. The awaits run them in
    // order, which the second needs because it takes `sealed.data` as its input.
    d.js(R"JS(
const call = (args) => window.vellari.callHandler('execAppActions', args);
const sealed = await call({action: 'encrypt', content: 'dav-password'});
const back = await call({action: 'decrypt', content: sealed.data});
const wrong = await call({action: 'decrypt', content: 7});
const other = await call({action: 'isMaximizedX'});
return {sealed, back, wrong, other};
)JS",
         [&d](Json r) {
           Json sealed = r.value("sealed", Json());
           // The encrypted text is not compared with a fixed value; it must be a string that
           // differs from 'dav-password', and decrypting it must give 'dav-password' back. The
           // is_object test comes first because looking up a key in a non-object throws. Refusals
           // are compared whole, so `data` must be present and null beside the error message.
           bool ok = sealed.is_object() && sealed.value("error", Json(0)).is_null() && sealed["data"].is_string() &&
                     sealed["data"] != "dav-password" &&
                     r.value("back", Json()) == Json{{"error", nullptr}, {"data", "dav-password"}} &&
                     r.value("wrong", Json()) ==
                         Json{{"error", "Invalid argument \"content\": expected text, got integer"}, {"data", nullptr}} &&
                     r.value("other", Json()) ==
                         Json{{"error", "action: isMaximizedX, not found"}, {"data", nullptr}};
           d.check("text_cipher_through_bridge", ok, r.dump());
           d.runNext();
         });
  });
}

  // Sign in an account (as the sign-in flow leaves it) and reload.
void signInAndListTargets(Driver& d) {
  auto& s = d.steps;
  s.push_back([&d] { signInTestAccount(d, [&d] { d.runNext(); }); });
  // The snapshot below describes the signed-in account, so the panel is opened again after the
  // sign-in instead of relying on the one opened for the local account.
  s.push_back([&d] { openSyncPanel(d, [&d] { d.runNext(); }); });
  s.push_back([&d] {
    d.js(kPanelView, [&d](Json v) {
      Json targets = v.value("targets", Json::array());
      // The own service, '0', must come first in the list, while 'webdav' may stand anywhere. For
      // example, ['0', 'webdav'] passes, ['webdav', '0'] fails on the order, and ['0', 'webdav',
      // '4'] fails on the last entry.
      d.check("panel_lists_targets",
              v["impossible"].is_null() && v.value("controls", false) == true && targets.is_array() &&
                  !targets.empty() && targets[0] == "0" &&
                  std::find(targets.begin(), targets.end(), "webdav") != targets.end() &&
                  // No iCloud container on this system.
                  std::find(targets.begin(), targets.end(), "4") == targets.end(),
              v.dump());
      d.check("own_service_needs_no_settings",
              v.value("chosen", "") == "0" && v.value("fields", Json::array()).empty() &&
                  v.value("note", "").find("nothing to set up") != std::string::npos,
              v.dump());
      // 'Not yet' is the starting value for this account; the WebDAV run later requires that it
      // has changed.
      d.check("account_named_by_nickname",
              v.value("account", "") == "Account: E2E" && v.value("last", "") == "Not yet", v.dump());
      d.runNext();
    });
  });
}

  // Choosing the own service stores it as the account's channel.
void chooseOwnService(Driver& d) {
  auto& s = d.steps;
  // No target is selected first: the preceding step has checked that '0' is already the chosen
  // one, and this saves that preselection.
  s.push_back([&d] { clickJs(d, "#sync-save", [&d] { d.runNext(); }); });
  s.push_back([&d] {
    d.waitFor("settings saved", "return document.getElementById('sync-result').textContent.startsWith('Saved');",
              10000, [&d] {
                // Asks the bridge for the stored users, so the check covers what was stored and
                // not just what the panel claims. Dumping the uid as JSON makes it a correctly
                // quoted script literal. A missing user or missing `sync` gives null, which fails
                // the comparison and shows up in the output.
                d.js("const users = " + bridgeCall("execUserActions", {{"action", "queryUsers"}}) +
                         "; const u = users.find(x => x.account_id === " + Json(kSyncUid).dump() +
                         "); return u && u.sync ? u.sync : null;",
                     [&d](Json sync) {
                       // The whole object is compared, so an additional key would fail as well as
                       // a wrong value. Both values are the string '0', not the number.
                       d.check("own_service_stored",
                               sync == Json{{"channel_id", "0"}, {"channel_origin", "0"}}, sync.dump());
                       // Nested in the callback so that the panel is read after the storage check,
                       // and the next step starts once both are done.
                       d.js(kPanelView, [&d](Json v) {
                         d.check("own_service_marked_in_use", v.value("current", "") == "in use", v.dump());
                         d.screenshot("own-service");
                         d.runNext();
                       });
                     });
              });
  });
}

// A WebDAV server: its settings, tested with a wrong and then the right
// password.
void testWebDavPasswords(Driver& d) {
  auto& s = d.steps;
  s.push_back([&d] {
    // A select ignores a value that none of its options has and then reads back as empty, so the
    // returned comparison tells whether WebDAV is on offer.
    d.js("const sel = document.getElementById('sync-target'); sel.value = 'webdav';"
         "sel.dispatchEvent(new Event('change')); return sel.value === 'webdav';",
         [&d](Json r) {
           // Stops here if the option is missing, because the fields awaited below belong to that
           // target.
           if (r != Json(true)) {
             d.fail("webdav_listed", r.dump());
             return;
           }
           d.waitFor("webdav fields", "return !!document.getElementById('sync-field-password');", 5000,
                     [&d] { d.runNext(); });
         });
  });
  s.push_back([&d] { typeJs(d, "#sync-field-endpoint", davServer().url, [&d] { d.runNext(); }); });
  s.push_back([&d] { typeJs(d, "#sync-field-username", davServer().user, [&d] { d.runNext(); }); });
  s.push_back([&d] { typeJs(d, "#sync-field-baseDir", davServer().baseDir, [&d] { d.runNext(); }); });
  // The other three settings are already right, so the refusal expected next comes down to the
  // password.
  s.push_back([&d] { typeJs(d, "#sync-field-password", "not-the-password", [&d] { d.runNext(); }); });
  s.push_back([&d] { clickJs(d, "#sync-test", [&d] { d.runNext(); }); });
  s.push_back([&d] {
    // Unlike the later test with the stored password, this waits for the refusal alone; a
    // connection that wrongly succeeded would never satisfy it.
    d.waitFor("refused test shown",
              "return document.getElementById('sync-result').textContent.startsWith('Connection test failed');",
              10000, [&d] {
                d.js(kPanelView, [&d](Json v) {
                  d.check("ping_refusal_shown",
                          v.value("result", "") ==
                              "Connection test failed: the server did not answer, or it refused the sign-in. Check the address, "
                              "the user name and the password.",
                          v.dump());
                  d.screenshot("ping-refused");
                  d.runNext();
                });
              });
  });
  s.push_back([&d] {
    // The result is read straight after typing and before the next click, which shows that editing
    // a field clears the old refusal without a new test being started.
    typeJs(d, "#sync-field-password", davServer().password, [&d] {
      d.js("return document.getElementById('sync-result').textContent;", [&d](Json text) {
        d.check("refusal_cleared_while_correcting", text == Json(""), text.dump());
        d.runNext();
      });
    });
  });
  s.push_back([&d] { clickJs(d, "#sync-test", [&d] { d.runNext(); }); });
  s.push_back([&d] {
    d.waitFor("working test shown",
              "return document.getElementById('sync-result').textContent.startsWith('Connection works');", 10000,
              [&d] {
                // The wait was the actual test: this line is reached when the success text has
                // appeared, so the check merely records it.
                d.check("ping_success_shown", true);
                d.runNext();
              });
  });
}

// The settings stored encrypted, and never shown back in clear.
void saveWebDavEncrypted(Driver& d) {
  auto& s = d.steps;
  s.push_back([&d] { clickJs(d, "#sync-save", [&d] { d.runNext(); }); });
  s.push_back([&d] {
    d.waitFor("webdav saved", "return document.getElementById('sync-result').textContent.startsWith('Saved');",
              10000, [&d] {
                // Reads the stored channel and the page together. The input values are collected
                // separately because outerHTML contains attributes and not the text currently held
                // in an input, so a password sitting in a field would be missed by searching the
                // markup alone.
                d.js("const users = " + bridgeCall("execUserActions", {{"action", "queryUsers"}}) +
                         "; const u = users.find(x => x.account_id === " + Json(kSyncUid).dump() +
                         "); return {sync: u.sync, channels: u.config && u.config.sync_channels,"
                         " html: document.documentElement.outerHTML,"
                         " values: Array.from(document.querySelectorAll('input')).map(i => i.value)};",
                     [&d](Json r) {
                       Json channels = r.value("channels", Json());
                       // Exactly one stored channel is expected; with none or several, `entry`
                       // becomes null, `config` follows, and `sealed` ends up false without an
                       // exception.
                       Json entry = channels.is_array() && channels.size() == 1 ? channels[0] : Json();
                       Json config = entry.is_object() ? entry.value("config", Json()) : Json();
                       const DavServer& dav = davServer();
                       // Each of the four settings must differ from what was typed. A missing
                       // password would read as an empty string and also differ, so its length is
                       // tested too: at least 16 characters.
                       bool sealed = config.is_object() && config.size() == 4 &&
                                     config.value("password", "") != dav.password &&
                                     config.value("username", "") != dav.user &&
                                     config.value("endpoint", "") != dav.url &&
                                     config.value("baseDir", "") != dav.baseDir &&
                                     config.value("password", "").size() >= 16;
                       // `sealed` stands first because it implies that `entry` is an object, and
                       // calling value() on null would throw. The two id defaults differ on
                       // purpose: with both ids missing, '' is compared with '-' and fails, where
                       // equal defaults would match.
                       d.check("settings_stored_encrypted",
                               sealed && entry.value("origin", "") == "webdav" && r["sync"].is_object() &&
                                   r["sync"].value("channel_id", "") == entry.value("id", "-") &&
                                   r["sync"].value("channel_origin", "") == "webdav",
                               r["sync"].dump() + " " + channels.dump());
                       std::string html = r.value("html", "");
                       // The password is looked for anywhere in the markup, but an input counts
                       // when its whole value equals it.
                       bool shown = html.find(dav.password) != std::string::npos;
                       for (const auto& value : r.value("values", Json::array()))
                         if (value == dav.password) shown = true;
                       d.check("secret_not_shown_back", !shown, r["values"].dump());
                       d.runNext();
                     });
              });
  });
  s.push_back([&d] {
    d.js(kPanelView, [&d](Json v) {
      const DavServer& dav = davServer();
      // Arrays compare by position, so the form must list the fields in this order. Address, user
      // name and folder are expected readable in the panel although their stored forms were just
      // checked to differ; the password comes back as an empty field.
      Json want = Json::array({Json{{"key", "endpoint"}, {"type", "text"}, {"value", dav.url}},
                               Json{{"key", "username"}, {"type", "text"}, {"value", dav.user}},
                               Json{{"key", "password"}, {"type", "password"}, {"value", ""}},
                               Json{{"key", "baseDir"}, {"type", "text"}, {"value", dav.baseDir}}});
      d.check("stored_settings_shown_without_secret",
              v.value("fields", Json()) == want && v.value("current", "") == "in use", v.dump());
      d.screenshot("webdav-saved");
      d.runNext();
    });
  });
}

  // The stored password (left empty in the form) still passes the test.
void pingWithStoredSecret(Driver& d) {
  auto& s = d.steps;
  // Nothing is typed beforehand: the previous step found the password field empty, so a success
  // has to come from the saved password.
  s.push_back([&d] { clickJs(d, "#sync-test", [&d] { d.runNext(); }); });
  s.push_back([&d] {
    // Waiting for either answer turns a refusal into a failed check that includes the panel's
    // state, instead of a wait that runs out.
    d.waitFor("stored secret tested",
              "const t = document.getElementById('sync-result').textContent;"
              "return t.startsWith('Connection works') || t.startsWith('Connection test failed');",
              10000, [&d] {
                d.js(kPanelView, [&d](Json v) {
                  d.check("ping_with_stored_secret", v.value("result", "").rfind("Connection works", 0) == 0,
                          v.dump());
                  d.runNext();
                });
              });
  });
}

  // Something to sync: a folder with a page, through the web application.
void addSomethingToSync(Driver& d) {
  auto& s = d.steps;
  s.push_back([&d] { clickJs(d, "#new-folder", [&d] { d.runNext(); }); });
  s.push_back([&d] { typeJs(d, "#folder-title-input", "Synced folder", [&d] { d.runNext(); }); });
  s.push_back([&d] { clickJs(d, "#folder-title-ok", [&d] { d.runNext(); }); });
  // The folder must be listed before the page is created, so that the two creations do not
  // overlap.
  s.push_back([&d] { d.waitFor("folder listed", treeHas("Synced folder"), 5000, [&d] { d.runNext(); }); });
  s.push_back([&d] { clickJs(d, "#new-page", [&d] { d.runNext(); }); });
  s.push_back([&d] {
    d.waitFor("editor open", "return !document.getElementById('editor').hidden;", 5000, [&d] { d.runNext(); });
  });
  s.push_back([&d] { typeJs(d, "#page-title", "Synced page", [&d] { d.runNext(); }); });
  s.push_back([&d] { typeJs(d, "#page-body", "travels to the target", [&d] { d.runNext(); }); });
  s.push_back([&d] { clickJs(d, "#save-page", [&d] { d.runNext(); }); });
  s.push_back([&d] { d.waitFor("page listed", treeHas("Synced page"), 5000, [&d] { d.runNext(); }); });
  s.push_back([&d] {
    // The id is looked up by title in the application's own state, once the tree shows the page.
    // It is needed because the target's folders are named by page id, not by title.
    d.js("const p = window.vellariApp.state().pages.find(x => x.title === 'Synced page'); return p ? p.id : null;",
         [&d](Json id) {
           if (!id.is_string()) {
             d.fail("page_id", id.dump());
             return;
           }
           // Kept in the driver because later steps use it: the WebDAV check builds a file path
           // from it, and the last run prints it.
           d.syncedPageId = id.get<std::string>();
           d.runNext();
         });
  });
}

  // A wrong password typed before Sync now is saved and the run fails: the
  // state line shows the failure and its message.
void runWithWrongPassword(Driver& d) {
  auto& s = d.steps;
  s.push_back([&d] { openSyncPanel(d, [&d] { d.runNext(); }); });
  // Save is not clicked; the run itself has to pick up the typed password. The earlier saved one
  // was right, so using that instead would let the run succeed and fail the checks below.
  s.push_back([&d] { typeJs(d, "#sync-field-password", "changed-on-the-server", [&d] { d.runNext(); }); });
  runFromPanel(d, "run with a wrong password");
  s.push_back([&d] {
    d.js(kPanelView, [&d](Json v) {
      // The is_string test guards the conversion after it, as `error` is null while its box is
      // hidden. The result must be exactly 'Sync failed', whereas the state line may continue
      // after those words.
      d.check("run_error_shown",
              v.value("result", "") == "Sync failed" && v.value("status", "") == "failed" &&
                  v.value("error", Json()).is_string() && !v["error"].get<std::string>().empty() &&
                  v.value("stateLine", "").rfind("Sync failed", 0) == 0,
              v.dump());
      d.check("run_error_names_its_stage",
              v.value("error", Json()).is_string() && v["error"].get<std::string>().find("Stage: ") != std::string::npos,
              v.dump());
      // Both the picture and the next step wait for the delay, so the panel is not changed before
      // it is captured. The callback takes just the driver, since `v` no longer exists when it
      // runs.
      Driver::after(500, [&d] {
        d.screenshot("run-failed");
        d.runNext();
      });
    });
  });
}

  // With the right password the WebDAV target receives the collection.
void runToWebDav(Driver& d) {
  auto& s = d.steps;
  // Replaces the wrong password from the failed run, again without Save. If this step were
  // dropped, the run would go on using the wrong one.
  s.push_back([&d] { typeJs(d, "#sync-field-password", davServer().password, [&d] { d.runNext(); }); });
  runFromPanel(d, "run to the WebDAV target");
  s.push_back([&d] {
    d.js(kPanelView, [&d](Json v) {
      d.check("dav_run_finished",
              v.value("chosen", "") == "webdav" && v.value("result", "") == "Sync finished." &&
                  v.value("error", Json(1)).is_null(),
              v.dump());
      d.check("last_sync_time_shown", !v.value("last", "").empty() && v.value("last", "") != "Not yet", v.dump());
      // What the server stored, as it lies in its folder.
      std::string base = davServer().store + "/vellari/DATA/" + kSyncUid;
      // Reads the server's folder directly from disk, so the store path has to be reachable from
      // this process. With a store of /tmp/dav, the page is expected at /tmp/dav/vellari/DATA/,
      // then the uid, then pages/, the page id and data.json.
      std::string manifest = readFile(base + "/snapshots/manifest.json");
      // Parsing with exceptions turned off gives a discarded value for empty or malformed text;
      // that is not an object, so a bad manifest fails the check without ending the program.
      bool found = Json::parse(manifest, nullptr, false).is_object() &&
                   std::filesystem::is_regular_file(base + "/pages/" + d.syncedPageId + "/data.json") &&
                   std::filesystem::is_regular_file(base + "/folders/folder.json");
      d.check("files_on_dav_target", found, base + " manifest=" + manifest);
      d.runNext();
    });
  });
}

  // Back to the own service, which receives the collection as well.
void runToOwnService(Driver& d) {
  auto& s = d.steps;
  s.push_back([&d] {
    // No wait for fields follows, unlike the WebDAV choice, because this target has none to fill
    // in.
    d.js("const sel = document.getElementById('sync-target'); sel.value = '0';"
         "sel.dispatchEvent(new Event('change')); return true;",
         [&d](Json) { d.runNext(); });
  });
  s.push_back([&d] { clickJs(d, "#sync-save", [&d] { d.runNext(); }); });
  s.push_back([&d] {
    // The WebDAV run was checked to end with 'Sync finished.', so a text starting with 'Saved'
    // belongs to this save.
    d.waitFor("own service saved again",
              "return document.getElementById('sync-result').textContent.startsWith('Saved');", 10000,
              [&d] { d.runNext(); });
  });
  runFromPanel(d, "run to the own service");
  s.push_back([&d] {
    d.js(kPanelView, [&d](Json v) {
      // The state line is tested for what it must not start with, because its wording after a
      // success is not fixed here. A text without 'Sync failed' gives npos, which also differs
      // from 0 and passes.
      d.check("own_service_run_finished",
              v.value("chosen", "") == "0" && v.value("result", "") == "Sync finished." &&
                  v.value("error", Json(1)).is_null() && v.value("stateLine", "").rfind("Sync failed", 0) != 0,
              v.dump());
      // Puts the page id on standard output, where it can be matched with what the service
      // received.
      std::printf("SYNCED_PAGE %s\n", d.syncedPageId.c_str());
      Driver::after(500, [&d] {
        d.screenshot("own-service-synced");
        d.runNext();
      });
    });
  });
}

}  // namespace

// Queues the steps in the order in which they depend on each other. The local account must be
// checked before the sign-in, the WebDAV settings saved before the stored password is tested, and
// the page created before the runs, since the file check needs its id. The wrong password comes
// before the right one, which repairs the settings for the successful run.
void syncScenario(Driver& d) {
  addCommonStart(d);
  requireDavServer(d);
  localAccountCannotSync(d);
  textCipherThroughBridge(d);
  signInAndListTargets(d);
  chooseOwnService(d);
  testWebDavPasswords(d);
  saveWebDavEncrypted(d);
  pingWithStoredSecret(d);
  addSomethingToSync(d);
  runWithWrongPassword(d);
  runToWebDav(d);
  runToOwnService(d);
}

}  // namespace vellari::e2e
