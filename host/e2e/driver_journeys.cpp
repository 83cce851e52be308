// Journeys: what a person does across restarts of the program, run as an
// unprivileged user with the system's polkit deciding device-owner
// authentication (tests/host/e2e/e2e_test.cpp starts each launch): text typed
// right before Ctrl+Q, the right-click menu, a signed-in account synced and a
// second device, and a secure page's file with polkit's yes and no.
#include "driver.h"
#include "platform_gtk.h"

#include <webkit/webkit.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace vellari::e2e {
namespace {

// Sizes of the page's attached files as the page-file route serves them.
const char* kServedSizes = R"JS(
const page = window.vellariApp.openPageMap();
const files = (page.content.data || []).filter(n => n && n.url);
const out = [];
for (const f of files) {
  const r = await fetch(f.url);
  out.push({name: f.name, status: r.status, size: (await r.arrayBuffer()).byteLength});
}
return out;
)JS";

// A folder and a page inside it, through the window's controls.
void addFolderAndPage(Driver& d, const std::string& folder, const std::string& title, const std::string& body) {
  // Nothing is clicked while this function runs: it only appends steps. A step hands on by calling
  // d.runNext() from its last callback, so dropping one of those calls would stall the steps
  // queued after it. The strings are captured by value because the reference parameters may be
  // gone by the time a step runs.
  auto& s = d.steps;
  s.push_back([&d] { clickJs(d, "#new-folder", [&d] { d.runNext(); }); });
  s.push_back([&d, folder] { typeJs(d, "#folder-title-input", folder, [&d] { d.runNext(); }); });
  s.push_back([&d] { clickJs(d, "#folder-title-ok", [&d] { d.runNext(); }); });
  // The tree has to show the folder before #new-page is clicked, so the new page is not asked for
  // while the folder is still being made.
  s.push_back([&d, folder] { d.waitFor("folder listed", treeHas(folder), 5000, [&d] { d.runNext(); }); });
  s.push_back([&d] { clickJs(d, "#new-page", [&d] { d.runNext(); }); });
  s.push_back([&d] {
    d.waitFor("editor open", "return !document.getElementById('editor').hidden;", 5000, [&d] { d.runNext(); });
  });
  // Title and body go in only once the editor is visible. The final wait looks for the title in
  // the tree, which is where later journeys find the page again.
  s.push_back([&d, title] { typeJs(d, "#page-title", title, [&d] { d.runNext(); }); });
  s.push_back([&d, body] { typeJs(d, "#page-body", body, [&d] { d.runNext(); }); });
  s.push_back([&d] { clickJs(d, "#save-page", [&d] { d.runNext(); }); });
  s.push_back([&d, title] { d.waitFor("page listed", treeHas(title), 5000, [&d] { d.runNext(); }); });
}

// Gives the data part of the bridge's reply. Callers test is_object() before they read
// lastSyncTime, so a reply without data turns into a failed check and not an exception.
const char* kSyncState = "return (await window.vellari.callHandler('execSyncActions', {action: 'getSyncState'})).data;";

constexpr const char* kSecurePageId = "secure-e2e";

}  // namespace

// First start: a folder, a page with a file and a picture, text typed and the
// program quit with Ctrl+Q at once, before the editor's own pause.
void journeyEditScenario(Driver& d) {
  // Ends in quitWithCtrlQ and not in runNext, so the quit must stay the last step.
  // journeyEditRestartScenario relies on what is left behind here: the title, the exact body and
  // the two files in this order.
  auto& s = d.steps;
  const std::string pickDir = envOr("VELLARI_E2E_PICK_DIR");
  addCommonStart(d);
  addFolderAndPage(d, "Journey", "Day one", "first line");
  // Called directly and not inside a step, so it queues its own steps at this place in the
  // sequence. The last argument is false for a file of any kind and true for the picture below.
  pickThroughDialog(d, "#attach-file", pickDir + "/notes.txt", "journey_file_dialog", false);
  s.push_back([&d] {
    // Exactly one item must be listed before the picture dialog opens. This fixes the order
    // notes.txt, then dot.png, which the restart check reads by index.
    d.waitFor("file listed", "return document.querySelectorAll('#attachments li.attachment').length === 1;", 10000,
              [&d] { d.runNext(); });
  });
  pickThroughDialog(d, "#attach-image", pickDir + "/dot.png", "journey_picture_dialog", true);
  s.push_back([&d] {
    // An image that failed to load also reports complete, so the natural width must be above zero
    // to show that the bytes arrived and were decoded.
    d.waitFor("picture shown",
              "const img = document.querySelector('#attachments li.attachment img');"
              "return !!img && img.complete && img.naturalWidth > 0;",
              10000, [&d] { d.runNext(); });
  });
  // The last words, and Ctrl+Q straight after them.
  s.push_back([&d] {
    // The whole body is typed again with the new line at its end, and the restart compares against
    // this same string, so the two have to change together.
    typeJs(d, "#page-body", "first line\ntyped just before quitting", [&d] {
      d.js("return document.getElementById('save-state').textContent;", [&d](Json state) {
        // "Edited" shows the text is still unsaved at this moment. Had the editor's own pause
        // already saved it, the restart would say nothing about what quitting does with pending
        // text.
        d.check("typed_text_not_saved_yet", state == Json("Edited"), state.dump());
        d.screenshot("typed");
        quitWithCtrlQ(d);
      });
    });
  });
}

// The restart: the text typed before Ctrl+Q and both files are there.
void journeyEditRestartScenario(Driver& d) {
  auto& s = d.steps;
  addCommonStart(d);
  // Finds the page by its title, so this launch needs the data directory that journeyEditScenario
  // wrote to.
  s.push_back([&d] { openPageFromTree(d, "Day one", [&d] { d.runNext(); }); });
  s.push_back([&d] {
    d.js("return document.getElementById('page-body').value;", [&d](Json body) {
      d.check("typed_text_kept_after_quit", body == Json("first line\ntyped just before quitting"), body.dump());
      d.js(kServedSizes, [&d](Json files) {
        // The flag is narrowed step by step. With a wrong type or count the loop runs over an
        // empty array, and the && below never reaches files[0] or files[1], so a bad reply ends in
        // a failed check with the JSON as its detail.
        bool ok = files.is_array() && files.size() == 2;
        for (const auto& f : ok ? files : Json::array()) ok = ok && f.value("status", 0) == 200;
        // 23 and 73 are the byte counts expected for notes.txt and dot.png from the pick
        // directory. Changing either fixture means changing these numbers, and the 23 in
        // journeySecondDeviceScenario as well.
        ok = ok && files[0].value("name", "") == "notes.txt" && files[0].value("size", 0) == 23 &&
             files[1].value("name", "") == "dot.png" && files[1].value("size", 0) == 73;
        d.check("files_kept_after_restart", ok, files.dump());
        d.screenshot("restarted");
        d.runNext();
      });
    });
  });
}

// Right-click: the menu holds no history or loading item, and the page stays
// as it was; a script's step back in history is refused too.
void journeyContextMenuScenario(Driver& d) {
  auto& s = d.steps;
  addCommonStart(d);
  s.push_back([&d] { openPageFromTree(d, "Day one", [&d] { d.runNext(); }); });
  // Queues one step per call. The inner lambda copies selector, check and editable, since the
  // arguments are gone when the step runs; `check` serves as check name, wait label and screenshot
  // name.
  auto rightClickAt = [&d](const std::string& selector, const std::string& check, bool editable) {
    d.steps.push_back([&d, selector, check, editable] {
      // Dumping the selector as JSON yields a quoted, escaped JavaScript string literal. The
      // offsets of 20 and 10 move the point from the element's corner to its inside.
      d.js("const r = document.querySelector(" + Json(selector).dump() + ").getBoundingClientRect();"
           "return {x: r.x + 20, y: r.y + 10};",
           [&d, check, editable](Json at) {
             // Taken before the click. The wait below looks for a higher count, so a menu left
             // over from the previous right-click is not mistaken for the new one.
             int before = d.app->webView().lastContextMenu().first;
             // Viewport coordinates are passed on as screen coordinates, which fits only while the
             // web view starts at the display's top left corner. Fractions are cut: an x of 100.5
             // gives 120.5 and is sent as 120. With --sync the pointer has arrived before button 3
             // is pressed.
             std::string move = "xdotool mousemove --sync " + std::to_string(int(at.value("x", 0.0))) + " " +
                                std::to_string(int(at.value("y", 0.0))) + " click 3";
             if (std::system(move.c_str()) != 0) {
               d.fail(check, "xdotool failed: " + move);
               return;
             }
             d.waitNative(check + " menu", [&d, before] { return d.app->webView().lastContextMenu().first > before; },
                          10000, [&d, check, editable] {
                            auto items = d.app->webView().lastContextMenu().second;
                            // Both places must lack the four navigation actions, while Paste has
                            // to match `editable`: present in the page's text, absent on a tree
                            // node. An empty menu would therefore fail the first call and pass the
                            // second.
                            bool navigation = false, paste = false;
                            for (int a : items) {
                              navigation = navigation || a == WEBKIT_CONTEXT_MENU_ACTION_GO_BACK ||
                                           a == WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD ||
                                           a == WEBKIT_CONTEXT_MENU_ACTION_STOP ||
                                           a == WEBKIT_CONTEXT_MENU_ACTION_RELOAD;
                              paste = paste || a == WEBKIT_CONTEXT_MENU_ACTION_PASTE;
                            }
                            std::string shown;
                            for (int a : items) shown += std::to_string(a) + " ";
                            d.check(check, !navigation && paste == editable, shown);
                            d.screenshot(check);
                            // An open menu would take the next click, so it is closed with Escape
                            // and given a short pause before the following step.
                            std::system("xdotool key Escape");
                            Driver::after(300, [&d] { d.runNext(); });
                          });
           });
    });
  };
  rightClickAt("#page-body", "context_menu_keeps_editing_items", true);
  rightClickAt("#tree .node", "context_menu_has_no_navigation", false);
  s.push_back([&d] {
    d.js("return {title: document.getElementById('page-title').value,"
         " body: document.getElementById('page-body').value, state: document.getElementById('save-state').textContent};",
         [&d](Json now) {
           // The state only has to differ from "Edited": the clicks must not have marked the page
           // as changed, whatever other text stands there.
           d.check("page_unchanged_after_right_click",
                   now.value("title", "") == "Day one" &&
                       now.value("body", "") == "first line\ntyped just before quitting" &&
                       now.value("state", "") != "Edited",
                   now.dump());
           d.runNext();
         });
  });
  // A second document in the view's history, then a script's step back.
  s.push_back([&d] {
    // The flag lives on the old document's window and disappears with it, which is how the wait
    // below tells the new document from the old one. The timeout lets this script return its
    // answer before its document is replaced.
    d.js("window.__e2eBeforeNav = true; setTimeout(() => { location.href = location.href + '&e2e=1'; }, 0);"
         " return true;",
         [&d](Json) {
           d.waitFor("second document ready",
                     "return !window.__e2eBeforeNav && document.body && "
                     "document.body.getAttribute('data-ready') === 'true';",
                     20000, [&d] { d.runNext(); });
         });
  });
  s.push_back([&d] {
    // Read before the step back, so that only a refusal caused by this call can raise it.
    int refused = d.app->webView().refusedHistoryNavigations.load();
    d.js("history.back(); return location.href;", [&d, refused](Json before) {
      // history.back() returns at once and would navigate later, so the address is read again
      // after a pause long enough for a permitted step to show.
      Driver::after(1500, [&d, refused, before] {
        d.js("return location.href;", [&d, refused, before](Json now) {
          int after = d.app->webView().refusedHistoryNavigations.load();
          // An unchanged address alone could also mean there was no entry to go back to. The e2e=1
          // mark shows the second document is still current, and the higher counter shows that a
          // step was tried and refused.
          d.check("history_navigation_refused",
                  now == before && now.get<std::string>().find("e2e=1") != std::string::npos && after > refused,
                  now.dump() + " refused " + std::to_string(after - refused));
          d.runNext();
        });
      });
    });
  });
}

// A signed-in account (not the local one) syncs its collection to WebDAV and
// quits with Ctrl+Q.
void journeyAccountScenario(Driver& d) {
  // The second device and the restart both build on this run: the first needs the page and file on
  // the WebDAV target, the other needs the account and sync time kept on disk.
  auto& s = d.steps;
  const std::string pickDir = envOr("VELLARI_E2E_PICK_DIR");
  addCommonStart(d);
  s.push_back([&d] {
    // Runs inside the step, right before the sign-in, and not while the steps are being queued.
    useTestConfiguration();
    signInTestAccount(d, [&d] { d.runNext(); });
  });
  addFolderAndPage(d, "Shared trip", "Itinerary", "train at nine");
  pickThroughDialog(d, "#attach-file", pickDir + "/notes.txt", "account_file_dialog", false);
  s.push_back([&d] {
    d.waitFor("file listed", "return document.querySelectorAll('#attachments li.attachment').length === 1;", 10000,
              [&d] { d.runNext(); });
  });
  s.push_back([&d] {
    Json widgets = Json::array({Json{{"id", "w-clock"}, {"type", "clock"}, {"data", {{"zone", "Europe/Oslo"}}}}});
    // The script returns its own true, so the check tells that it ran to its end and not what the
    // handler replied.
    d.js(bridgeCall("execWidgetActions", {{"action", "replaceWidgets"}, {"widgets", widgets}}) + "; return true;",
         [&d](Json r) {
           d.check("widget_added", r == Json(true), r.dump());
           d.runNext();
         });
  });
  // Comes after the folder, page, file and widget, so that they exist when the run checked on the
  // next line takes place.
  chooseDavTarget(d);
  checkRunFinished(d, "account_synced_to_webdav");
  s.push_back([&d] {
    d.js(kSyncState, [&d](Json state) {
      // On a mutable Json, operator[] adds a missing key as null, so an absent time fails
      // is_string() without throwing.
      d.check("last_sync_time_after_run", state.is_object() && state["lastSyncTime"].is_string(), state.dump());
      // Printed for the process that reads this output, with nothing after the prefix if there is
      // no time. The restart prints the same prefix, so the two values can be compared across
      // launches.
      std::printf("LAST_SYNC %s\n", state.is_object() && state["lastSyncTime"].is_string()
                                       ? state["lastSyncTime"].get<std::string>().c_str()
                                       : "");
      quitWithCtrlQ(d);
    });
  });
}

// The restart with that account current: the window comes up with the
// collection, and the sync state still holds the last sync time.
void journeyAccountRestartScenario(Driver& d) {
  auto& s = d.steps;
  addCommonStart(d);
  s.push_back([&d] {
    useTestConfiguration();
    // No sign-in comes before this question, so the uid can match only if the account was
    // remembered from the earlier launch.
    d.js("return " + bridgeCall("execUserActions", {{"action", "getCurUid"}}) + ";", [&d](Json uid) {
      d.check("account_current_after_restart", uid == Json(kSyncUid), uid.dump());
      d.runNext();
    });
  });
  s.push_back([&d] { openPageFromTree(d, "Itinerary", [&d] { d.runNext(); }); });
  s.push_back([&d] {
    d.js(kSyncState, [&d](Json state) {
      // Anything but a string becomes an empty text, which fails the check. Whether the time
      // equals the earlier one is not decided here; the printed line carries it out.
      std::string last = state.is_object() && state["lastSyncTime"].is_string() ? state["lastSyncTime"].get<std::string>() : "";
      d.check("last_sync_time_kept", !last.empty(), state.dump());
      std::printf("LAST_SYNC %s\n", last.c_str());
      d.screenshot("account-restarted");
      d.runNext();
    });
  });
}

// A second device: its own data directory, the same account, the same target.
void journeySecondDeviceScenario(Driver& d) {
  // Creates no content of its own, so "Itinerary" can appear here only through the sync.
  // journeyAccountScenario has to have filled the target first.
  auto& s = d.steps;
  addCommonStart(d);
  s.push_back([&d] {
    useTestConfiguration();
    signInTestAccount(d, [&d] { d.runNext(); });
  });
  chooseDavTarget(d);
  checkRunFinished(d, "second_device_synced");
  s.push_back([&d] {
    // Makes the window read the collection again after the run, so that the tree holds the synced
    // page before the next step looks for it.
    d.js("await window.vellariApp.refresh(); return true;", [&d](Json) { d.runNext(); });
  });
  s.push_back([&d] { openPageFromTree(d, "Itinerary", [&d] { d.runNext(); }); });
  s.push_back([&d] {
    d.js(kServedSizes, [&d](Json files) {
      bool ok = files.is_array() && files.size() == 1 && files[0].value("status", 0) == 200 &&
                files[0].value("size", 0) == 23;
      d.check("second_device_serves_the_file", ok, files.dump());
      d.screenshot("second-device");
      d.runNext();
    });
  });
}

// A secure page with a file over 512 KiB. With polkit's yes the file is
// attached encrypted and saved back in clear; printed for the test.
void journeySecureScenario(Driver& d) {
  auto& s = d.steps;
  const std::string pickDir = envOr("VELLARI_E2E_PICK_DIR");
  const std::string saveDir = envOr("VELLARI_E2E_SAVE_DIR");
  addCommonStart(d);
  s.push_back([&d] {
    // The page goes in through the bridge and not through the window's controls, with type
    // "secdocs" and an empty data array, so the file attached later is its only item.
    Json page = {{"id", kSecurePageId}, {"uid", "localuser"}, {"type", "secdocs"}, {"pid", nullptr}, {"pined", false},
                 {"ctime", "2026-01-01 00:00:00"}, {"utime", "2026-01-01 00:00:00"},
                 {"content", {{"titleConfig", {{"title", "Passport scans"}}}, {"data", Json::array()}}},
                 {"text_content", ""}, {"external", Json::object()}};
    page["action"] = "insertPage";
    // The insert bypasses the window, so a refresh is needed before the tree can list the page for
    // the next step.
    d.js(bridgeCall("execPageActions", page) +
             "; await window.vellariApp.refresh(); return true;",
         [&d](Json r) {
           if (r != Json(true)) {
             d.fail("secure_page_created", r.dump());
             return;
           }
           d.runNext();
         });
  });
  s.push_back([&d] { openPageFromTree(d, "Passport scans", [&d] { d.runNext(); }); });
  pickThroughDialog(d, "#attach-file", pickDir + "/scan.bin", "secure_file_dialog", false);
  s.push_back([&d] {
    d.waitFor("secure file listed", "return document.querySelectorAll('#attachments li.attachment').length === 1;",
              10000, [&d] {
                d.js(kAttachmentsView, [&d](Json list) {
                  // The id is printed so that the test outside this process can tell which asset
                  // belongs to the page; it is empty unless exactly one item is listed.
                  std::printf("SECURE_ASSET %s\n", list.is_array() && list.size() == 1 ? list[0].value("id", "").c_str() : "");
                  d.runNext();
                });
              });
  });
  s.push_back([&d, saveDir] {
    // Only the start of the button's id is fixed, hence the prefix match. It is unambiguous here
    // because the page has a single attachment.
    clickJs(d, "#attachments li.attachment button[id^=save-]", [&d, saveDir] {
      std::string target = saveDir + "/scan.bin";
      acceptFileChooser(d, "secure save", [target](GtkFileChooser* c) { chooseFile(c, target); }, target,
                        [&d](ChooserView) { waitToast(d, "secure_file_saved_after_authentication", "Saved", [&d] { d.runNext(); }); });
    });
  });
  s.push_back([&d] {
    d.js(kServedSizes, [&d](Json files) {
      // 600 * 1024 + 7 is 614407 bytes, which is 90119 more than 512 KiB and not a whole number of
      // KiB, so a lost tail would show in the size.
      bool ok = files.is_array() && files.size() == 1 && files[0].value("status", 0) == 200 &&
                files[0].value("size", 0) == 600 * 1024 + 7;
      d.check("secure_file_served_after_authentication", ok, files.dump());
      d.runNext();
    });
  });
}

// The restart with polkit's no: the file is neither served nor saved, and the
// person reads why.
void journeySecureDeniedScenario(Driver& d) {
  auto& s = d.steps;
  addCommonStart(d);
  s.push_back([&d] { openPageFromTree(d, "Passport scans", [&d] { d.runNext(); }); });
  s.push_back([&d] {
    d.js(kServedSizes, [&d](Json files) {
      // A missing status falls back to 200 and so counts as served, which fails the check. The
      // size limit of 1024 leaves room for a short error answer but not for the file's 614407
      // bytes.
      bool ok = files.is_array() && files.size() == 1 && files[0].value("status", 200) != 200 &&
                files[0].value("size", 1) < 1024;
      d.check("secure_file_not_served_when_refused", ok, files.dump());
      d.runNext();
    });
  });
  s.push_back([&d] {
    // Cleared first, because the wait below accepts any text that is not empty and would otherwise
    // stop at an older message.
    d.js("document.getElementById('message').textContent = ''; return true;", [&d](Json) {
      clickJs(d, "#attachments li.attachment button[id^=save-]", [&d] {
        d.waitFor("refusal shown", "return document.getElementById('message').textContent !== '';", 15000, [&d] {
          d.js("return document.getElementById('message').textContent;", [&d](Json text) {
            // The sentence is compared whole, and no file chooser may be open: the refusal has to
            // come before the person is asked where to save.
            d.check("secure_save_refused_clearly",
                    text == Json("The file stays locked: the device owner was not confirmed (it was refused, or this "
                                 "computer cannot ask).") &&
                        shownFileChooser() == nullptr,
                    text.dump());
            d.screenshot("secure-refused");
            d.runNext();
          });
        });
      });
    });
  });
}

}  // namespace vellari::e2e
