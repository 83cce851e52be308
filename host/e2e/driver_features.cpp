// Scenarios of what a person reaches from the window beyond folders and
// pages: pinning, the folder tree's arrows, the editor's button row, the
// dashboard's widgets, the search over titles and text with its pages of
// results, the camera action, the sync panel's account name, the language
// switch and the Chinese window (with what the host draws itself: its menu,
// the update offer and the file dialogs), and a secure page's file opened
// only after the device owner is confirmed.
#include "driver.h"

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace vellari::e2e {
namespace {

// A page of the local account as the web application stores one: a title,
// one paragraph of text, a parent folder (or none) and its update time.
Json pageArgs(const std::string& id, const std::string& title, const std::string& text, const Json& pid,
              const std::string& utime) {
  return {{"action", "insertPage"},
          {"id", id},
          {"uid", "localuser"},
          {"type", "doc"},
          {"pid", pid},
          {"pined", false},
          {"ctime", utime},
          {"utime", utime},
          {"content",
           {{"titleConfig", {{"title", title}}}, {"data", Json::array({{{"type", "paragraph"}, {"text", text}}})}}},
          {"text_content", text},
          {"external", Json::object()}};
}

// The collection the scenario starts from: two folders, three pages at the
// top, one in Projects, 25 notes in Archive whose text alone holds "zebra",
// a page titled with it, and a page whose text has a German capital.
std::string seedCollection() {
  std::string js =
      "const archive = " + bridgeCall("execFolderActions", {{"action", "createFolder"}, {"title", "Archive"}}) +
      ";\nconst projects = " + bridgeCall("execFolderActions", {{"action", "createFolder"}, {"title", "Projects"}}) +
      ";\nconst put = async (p) => { const r = await window.vellari.callHandler('execPageActions', p);"
      " if (r.error !== null) throw new Error(r.error); };\n";
  int second = 10;
  auto stamp = [&second] { return "2026-01-01 00:00:" + std::to_string(second++); };
  for (const char* title : {"Alpha", "Beta", "Gamma"}) {
    js += "await put(" + pageArgs(std::string("top-") + title, title, "plain words", nullptr, stamp()).dump() + ");\n";
  }
  js += "await put(Object.assign(" + pageArgs("plan", "Plan", "milestones", nullptr, stamp()).dump() +
        ", {pid: projects.id}));\n";
  for (int i = 1; i <= 25; ++i) {
    std::string n = (i < 10 ? "0" : "") + std::to_string(i);
    js += "await put(Object.assign(" +
          pageArgs("note-" + n, "Note " + n, "seen a zebra at the zoo", nullptr, stamp()).dump() +
          ", {pid: archive.id}));\n";
  }
  js += "await put(" + pageArgs("zebra-title", "Zebra crossing", "a road sign", nullptr, stamp()).dump() + ");\n";
  js += "await put(" + pageArgs("reise", "Reise", "Über den Wolken", nullptr, stamp()).dump() + ");\n";
  js += "await window.vellariApp.refresh(); return {archive: archive.id, projects: projects.id};";
  return js;
}

// The titles of the tree's items at the top level, in order: folders, then pages.
const char* kTopLevel = R"JS(
const items = Array.from(document.querySelectorAll('#tree > ul > li > .node'));
return items.map(n => ({kind: n.classList.contains('folder') ? 'folder' : 'page',
  title: n.querySelector('.label').textContent, pinned: !!n.querySelector('.pin')}));
)JS";

// The search's shown hits and its controls.
const char* kSearchView = R"JS(
return {hits: Array.from(document.querySelectorAll('#search-hits .hit')).map(h => ({id: h.dataset.id,
  title: h.firstChild.textContent, inText: h.querySelector('.path').textContent.includes('found in the text')})),
  count: document.getElementById('search-count').textContent,
  more: !document.getElementById('search-more').hidden};
)JS";

// Every text of the window that a person sees and that the app wrote (not
// the collection's own titles and texts), for which no Chinese stands: words
// of Latin letters other than the names of products, services and of the
// other language on its switch.
const char* kUntranslated = R"JS(
const names = /^(English|vellari|WebDAV|NAS|S3|Amazon|MinIO|Cloudflare|R2|Google|Cloud|Storage|Harbinex|HXS|COS|Azure|Blob|OSS|iCloud|OneDrive|Dropbox|Apple|GitHub|Drive|Access|Key|ID|SecretId|SecretKey|AppId|Domain|Secret|Asia|Shanghai|https|example|com|e2e)$/;
const own = '#tree, #folder-heading, #folder-pages, #search-hits .hit > div:first-child, #version, #attachments .name, #file-viewer, #widget-list .widget-value, option';
const seen = (n) => n.getClientRects().length > 0 && getComputedStyle(n).visibility !== 'hidden';
const bad = [];
const look = (text, where) => {
  for (const word of String(text).match(/[A-Za-z][A-Za-z0-9]+/g) || []) if (!names.test(word)) bad.push(where + ': ' + text);
};
const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
for (let t = walker.nextNode(); t; t = walker.nextNode()) {
  const p = t.parentElement;
  // A search hit's folder path is the collection's own text too.
  if (!p || p.closest(own) || p.matches('#search-hits .path') || !seen(p) || !t.textContent.trim()) continue;
  look(t.textContent.trim(), p.id || p.className || p.tagName);
}
for (const n of document.querySelectorAll('[title], [placeholder], [aria-label]')) {
  if (n.closest(own) || !seen(n)) continue;
  for (const a of ['title', 'placeholder', 'aria-label']) if (n.getAttribute(a)) look(n.getAttribute(a), (n.id || n.tagName) + '@' + a);
}
return Array.from(new Set(bad));
)JS";

// The view's own picture once the page has drawn what it holds now (the
// window's last frame can lag behind it), then the next step.
void picture(Driver& d, const std::string& name) {
  d.js("await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r))); return true;", [&d, name](Json) {
    d.viewPicture(name, [&d](GdkTexture*) { d.runNext(); });
  });
}

struct Ids {
  std::string archive, projects;
};
Ids& ids() {
  static Ids i;
  return i;
}

void clickNode(Driver& d, const std::string& selector, std::function<void()> then) {
  clickJs(d, "#tree " + selector, std::move(then));
}

void waitThen(Driver& d, const std::string& what, const std::string& condition, std::function<void()> then = {}) {
  d.waitFor(what, condition, 10000, [&d, then] {
    if (then) then();
    else d.runNext();
  });
}

// A step: clicks `selector`, then waits until `condition` holds.
void clickThenWait(Driver& d, const std::string& selector, const std::string& what, const std::string& condition) {
  d.steps.push_back([&d, selector, what, condition] {
    clickJs(d, selector, [&d, what, condition] { waitThen(d, what, condition); });
  });
}

// Checks the window's visible texts for words left in English.
void checkTranslated(Driver& d, const std::string& check, const std::string& shot) {
  d.steps.push_back([&d, check, shot] {
    d.js(kUntranslated, [&d, check, shot](Json bad) {
      d.check(check, bad.is_array() && bad.empty(), bad.dump());
      if (!shot.empty()) {
        picture(d, shot);
      } else {
        d.runNext();
      }
    });
  });
}

void pinAndTree(Driver& d) {
  auto& s = d.steps;
  s.push_back([&d] {
    d.js(seedCollection(), [&d](Json r) {
      if (!r.is_object() || !r["archive"].is_string()) {
        d.fail("collection_seeded", r.dump());
        return;
      }
      ids() = {r["archive"].get<std::string>(), r["projects"].get<std::string>()};
      d.runNext();
    });
  });
  // Archive's notes folded away, so the top level shows in one view.
  s.push_back([&d] { clickNode(d, ".node.folder[data-id='" + ids().archive + "'] .arrow", [&d] { d.runNext(); }); });
  // Pinning the last page of the top level brings it first.
  s.push_back([&d] { openPageFromTree(d, "Gamma", [&d] { d.runNext(); }); });
  s.push_back([&d] {
    d.js("return document.getElementById('pin-page').textContent;", [&d](Json label) {
      d.check("pin_offered_for_page", label == Json("Pin"), label.dump());
      clickJs(d, "#pin-page", [&d] {
        waitThen(d, "page pinned", "return document.getElementById('pin-page').textContent === 'Unpin' &&"
                                   " !!document.querySelector('#tree .node.page.selected .pin');");
      });
    });
  });
  // Another page saved afterwards is newer, yet comes after the pinned one.
  s.push_back([&d] { openPageFromTree(d, "Beta", [&d] { d.runNext(); }); });
  s.push_back([&d] { typeJs(d, "#page-body", "plain words, edited", [&d] { d.runNext(); }); });
  s.push_back([&d] { clickJs(d, "#save-page", [&d] { d.runNext(); }); });
  s.push_back([&d] {
    waitThen(d, "newer page saved", "return document.getElementById('save-state').textContent === 'Saved';");
  });
  s.push_back([&d] {
    d.js(std::string("const top = (() => {") + kTopLevel + "})(); const stored = " +
             bridgeCall("execPageActions", {{"action", "queryPageDetail"}, {"id", "top-Gamma"}}) +
             "; return {top, pined: stored.pined};",
         [&d](Json r) {
           Json pages = Json::array();
           for (const auto& n : r["top"]) {
             if (n.value("kind", "") == "page") pages.push_back(n);
           }
           d.check("pinned_page_first",
                   pages.size() >= 3 && pages[0].value("title", "") == "Gamma" && pages[0].value("pinned", false) &&
                       pages[1].value("title", "") == "Beta" && !pages[1].value("pinned", true) &&
                       r.value("pined", false) == true,
                   r.dump());
           picture(d, "pinned-page");
         });
  });
  // The second folder pinned comes before the first; unpinned, it goes back.
  s.push_back([&d] { clickNode(d, ".node.folder[data-id='" + ids().projects + "']", [&d] { d.runNext(); }); });
  s.push_back([&d] { waitThen(d, "folder pane", "return !document.getElementById('folder-pane').hidden;"); });
  s.push_back([&d] { clickJs(d, "#pin-folder", [&d] { d.runNext(); }); });
  s.push_back([&d] {
    waitThen(d, "folder pinned", std::string("const t = (() => {") + kTopLevel +
                                     "})(); return t[0].title === 'Projects' && t[0].pinned;",
             [&d] {
               d.check("pinned_folder_first", true);
               picture(d, "pinned-folder");
             });
  });
  s.push_back([&d] { clickJs(d, "#pin-folder", [&d] { d.runNext(); }); });
  s.push_back([&d] {
    waitThen(d, "folder unpinned", std::string("const t = (() => {") + kTopLevel +
                                       "})(); return t[0].title === 'Archive' && !t.some(n => n.pinned && n.kind === 'folder');",
             [&d] {
               d.check("unpinned_folder_back_in_place", true);
               d.runNext();
             });
  });
  // The arrow before a folder hides what is in it and shows it again.
  s.push_back([&d] {
    clickNode(d, ".node.folder[data-id='" + ids().projects + "'] .arrow", [&d] {
      d.js("const n = document.querySelector(\"#tree .node.folder[data-id='" + ids().projects + "']\");"
           "return {expanded: n.getAttribute('aria-expanded'), arrow: n.querySelector('.arrow').textContent,"
           " plan: (() => {" + treeHas("Plan") + "})(), open: document.getElementById('folder-pane').hidden};",
           [&d](Json closed) {
             clickNode(d, ".node.folder[data-id='" + ids().projects + "'] .arrow", [&d, closed] {
               d.js(treeHas("Plan"), [&d, closed](Json shown) {
                 d.check("folder_arrow_collapses_and_expands",
                         closed.value("expanded", "") == "false" && closed.value("arrow", "") == "▸" &&
                             closed.value("plan", true) == false && shown == Json(true),
                         closed.dump() + " " + shown.dump());
                 d.runNext();
               });
             });
           });
    });
  });
  // Deleting asks with the folder's name; Cancel keeps it.
  s.push_back([&d] { clickJs(d, "#delete-folder", [&d] { d.runNext(); }); });
  s.push_back([&d] {
    answerDialog(d, "delete_question_names_the_folder",
                 {"Delete", "Delete the folder “Projects”, its sub-folders and every page in them?", "Delete", "Cancel"},
                 "Cancel");
  });
}

void editorRow(Driver& d) {
  auto& s = d.steps;
  s.push_back([&d] { openPageFromTree(d, "Gamma", [&d] { d.runNext(); }); });
  // The buttons stay where they are while the save state changes, and
  // Delete stays on the row of Save at the window's first size.
  s.push_back([&d] {
    d.js("const st = document.getElementById('save-state'); const del = document.getElementById('delete-page');"
         "const save = document.getElementById('save-page'); const at = {};"
         "for (const t of ['', 'Edited', 'Saving…', 'Saved']) { st.textContent = t;"
         " const r = del.getBoundingClientRect(); at[t || 'none'] = Math.round(r.x) + ',' + Math.round(r.y); }"
         "st.textContent = ''; return {at, saveTop: Math.round(save.getBoundingClientRect().y),"
         " delTop: Math.round(del.getBoundingClientRect().y), width: innerWidth};",
         [&d](Json r) {
           Json at = r["at"];
           bool still = at.is_object() && at.size() == 4;
           for (const auto& [k, v] : at.items()) still = still && v == at["none"];
           d.check("button_row_does_not_move_with_save_state", still, r.dump());
           d.check("delete_stays_beside_save", r.value("saveTop", -1) == r.value("delTop", -2), r.dump());
           d.runNext();
         });
  });
  s.push_back([&d] { clickJs(d, "#delete-page", [&d] { d.runNext(); }); });
  s.push_back([&d] {
    answerDialog(d, "delete_question_names_the_page", {"Delete", "Delete the page “Gamma”?", "Delete", "Cancel"},
                 "Cancel");
  });
  // No camera here: the action is not offered, and asked for anyway the
  // answer is one of the app's sentences.
  s.push_back([&d] {
    d.js("return document.getElementById('take-photo').hidden;", [&d](Json hidden) {
      d.check("take_photo_not_offered_without_camera", hidden == Json(true), hidden.dump());
      d.js("document.getElementById('message').textContent = ''; document.getElementById('take-photo').click();"
           " return true;",
           [&d](Json) {
             waitThen(d, "camera answer", "return document.getElementById('message').textContent !== '';", [&d] {
               d.js("return document.getElementById('message').textContent;", [&d](Json text) {
                 d.check("camera_failure_told_in_a_sentence",
                         text == Json("No camera can be used on this computer: attach a picture instead."),
                         text.dump());
                 d.runNext();
               });
             });
           });
    });
  });
}

const char* kStoredWidgets =
    "const w = (await window.vellari.callHandler('execWidgetActions', {action: 'queryWidgets'})).data;"
    "return w.map(x => ({type: x.type, data: x.data}));";

void addWidget(Driver& d, const std::string& kind, const std::string& value, int count) {
  auto& s = d.steps;
  s.push_back([&d, kind] {
    d.js("const t = document.getElementById('widget-type'); t.value = " + Json(kind).dump() +
             "; t.dispatchEvent(new Event('change')); return true;",
         [&d](Json) { d.runNext(); });
  });
  s.push_back([&d, value] { typeJs(d, "#widget-value", value, [&d] { d.runNext(); }); });
  clickThenWait(d, "#widget-add", "widgets listed",
                "return document.querySelectorAll('#widget-list li.widget').length === " + std::to_string(count) + ";");
}

void dashboard(Driver& d) {
  auto& s = d.steps;
  clickThenWait(d, "#open-dashboard", "dashboard shown",
                "return !document.getElementById('dashboard-pane').hidden &&"
                " !document.getElementById('widget-empty').hidden;");
  addWidget(d, "note", "Buy milk", 1);
  addWidget(d, "clock", "Europe/Oslo", 2);
  addWidget(d, "link", "https://example.com", 3);
  clickThenWait(d, "#widget-list li.widget:nth-child(2) .widget-up", "clock moved up",
                "return document.querySelector('#widget-list li.widget').dataset.kind === 'clock';");
  s.push_back([&d] {
    d.js(kStoredWidgets, [&d](Json w) {
      d.check("widget_added_and_moved",
              w.is_array() && w.size() == 3 && w[0].value("type", "") == "clock" &&
                  w[0]["data"].value("zone", "") == "Europe/Oslo" && w[1].value("type", "") == "note" &&
                  w[2].value("type", "") == "link",
              w.dump());
      picture(d, "widgets");
    });
  });
  s.push_back([&d] { typeJs(d, "#widget-list li.widget:nth-child(2) .widget-value", "Buy oat milk", [&d] { d.runNext(); }); });
  // Save and remove in one go, as a quick hand does: the removal must not be undone by the
  // save still under way.
  s.push_back([&d] {
    d.js("const list = document.getElementById('widget-list');"
         "list.querySelector('li.widget:nth-child(2) .widget-save').click();"
         "list.querySelector('li.widget:nth-child(3) .widget-remove').click(); return true;",
         [&d](Json) { d.runNext(); });
  });
  s.push_back([&d] {
    waitThen(d, "link removed", "return document.querySelectorAll('#widget-list li.widget').length === 2;", [&d] {
      d.js(kStoredWidgets, [&d](Json w) {
        d.check("widget_changed_and_removed",
                w.is_array() && w.size() == 2 && w[1].value("type", "") == "note" &&
                    w[1]["data"].value("text", "") == "Buy oat milk",
                w.dump());
        d.runNext();
      });
    });
  });
}

void searchFor(Driver& d, const std::string& text, const std::string& until) {
  d.steps.push_back([&d, text, until] {
    typeJs(d, "#search-input", text, [&d, until] {
      d.waitFor("search answered", std::string("const v = (() => {") + kSearchView + "})(); return " + until + ";",
                10000, [&d] { d.runNext(); });
    });
  });
}

void searching(Driver& d) {
  auto& s = d.steps;
  // One title holds the word, 25 texts hold it: twenty on the first screen,
  // the rest after More.
  searchFor(d, "zebra", "v.hits.length === 20");
  s.push_back([&d] {
    d.js(kSearchView, [&d](Json v) {
      const Json& hits = v["hits"];
      bool ok = hits.size() == 20 && hits[0].value("title", "") == "Zebra crossing" &&
                !hits[0].value("inText", true) && hits[1].value("inText", false) &&
                v.value("count", "") == "20 of 26 pages" && v.value("more", false);
      d.check("search_finds_words_in_the_text", ok, v.dump());
      d.runNext();
    });
  });
  s.push_back([&d] { picture(d, "search"); });
  s.push_back([&d] {
    clickJs(d, "#search-more", [&d] {
      waitThen(d, "second screen", std::string("return (() => {") + kSearchView + "})().hits.length === 26;", [&d] {
        d.js(kSearchView, [&d](Json more) {
          d.check("search_pages_to_a_second_screen",
                  more.value("count", "") == "26 of 26 pages" && !more.value("more", true), more.dump());
          picture(d, "search-more");
        });
      });
    });
  });
  // A German capital in the text, searched in the other case.
  searchFor(d, "ÜBER", "v.hits.length === 1");
  s.push_back([&d] {
    d.js(kSearchView, [&d](Json v) {
      d.check("search_folds_case_beyond_ascii",
              v["hits"][0].value("title", "") == "Reise" && v["hits"][0].value("inText", false), v.dump());
      d.runNext();
    });
  });
  // Kept to the Archive folder, the title match outside it is gone.
  s.push_back([&d] {
    d.js("const sel = document.getElementById('search-scope'); sel.value = " + Json(ids().archive).dump() +
             "; return !sel.hidden && sel.value === " + Json(ids().archive).dump() + ";",
         [&d](Json ok) {
           if (ok != Json(true)) {
             d.fail("search_scope_offered", ok.dump());
             return;
           }
           d.runNext();
         });
  });
  searchFor(d, "zebra", "v.count === '20 of 25 pages'");
  s.push_back([&d] {
    d.js(kSearchView, [&d](Json v) {
      bool ok = v["hits"].size() == 20;
      for (const auto& h : v["hits"]) ok = ok && h.value("title", "").rfind("Note ", 0) == 0;
      d.check("search_keeps_to_its_scope", ok, v.dump());
      d.js("const sel = document.getElementById('search-scope'); sel.value = 'root'; return true;",
           [&d](Json) { d.runNext(); });
    });
  });
  searchFor(d, "", "true");
}

// ---- what the host draws itself: its menu, the update offer, the file dialogs

// The titles of the menu bar that the host installed, depth first.
std::vector<std::string> menuTitles(Driver& d) {
  std::vector<std::string> out;
  std::function<void(GMenuModel*)> walk = [&out, &walk](GMenuModel* model) {
    for (int i = 0; model && i < g_menu_model_get_n_items(model); ++i) {
      char* label = nullptr;
      if (g_menu_model_get_item_attribute(model, i, G_MENU_ATTRIBUTE_LABEL, "s", &label)) out.emplace_back(label);
      g_free(label);
      GMenuModel* sub = g_menu_model_get_item_link(model, i, G_MENU_LINK_SUBMENU);
      walk(sub);
      if (sub) g_object_unref(sub);
    }
  };
  walk(gtk_application_get_menubar(gtk_window_get_application(d.app->window())));
  return out;
}

bool hasTitle(const std::vector<std::string>& titles, const std::string& title) {
  return std::find(titles.begin(), titles.end(), title) != titles.end();
}

std::string joined(const std::vector<std::string>& texts) {
  std::string out;
  for (const auto& t : texts) out += (out.empty() ? "" : " | ") + t;
  return out;
}

// A step: the menu bar is in Chinese (once the host has rebuilt it).
void checkChineseMenu(Driver& d, const std::string& check) {
  d.steps.push_back([&d, check] {
    d.waitNative("menu in Chinese for " + check, [&d] { return hasTitle(menuTitles(d), "编辑"); }, 10000, [&d, check] {
      auto titles = menuTitles(d);
      bool ok = true;
      for (const char* want : {"vellari", "关于 vellari", "退出 vellari", "编辑", "撤销", "全选", "窗口", "最小化",
                               "帮助", "vellari 帮助"}) {
        ok = ok && hasTitle(titles, want);
      }
      for (const char* english : {"Edit", "Quit vellari", "Window", "Help"}) ok = ok && !hasTitle(titles, english);
      d.check(check, ok, joined(titles));
      d.runNext();
    });
  });
}

// Every label text in the widgets below `root`, as written (with mnemonics).
std::vector<std::string> labelsIn(GtkWidget* root) {
  std::vector<std::string> out;
  findWidget(root, [&out](GtkWidget* w) {
    if (GTK_IS_LABEL(w) && gtk_label_get_label(GTK_LABEL(w))) out.emplace_back(gtk_label_get_label(GTK_LABEL(w)));
    return false;
  });
  return out;
}

// The update offer that the host shows for the test's feed: in Chinese, with
// a picture of the dialog itself.
void chineseUpdateOffer(Driver& d) {
  d.steps.push_back([&d] {
    Json args = {{"action", "checkForUpdates"}, {"appcastUrl", envOr("VELLARI_E2E_FEED")}};
    d.js("window.vellari.callHandler('execAppActions', " + args.dump() + "); return true;", [&d](Json) {
      d.waitNative("update offer", [] { return shownMessageDialog() && gtk_widget_get_width(GTK_WIDGET(shownMessageDialog())) > 0; },
                   20000, [&d] {
                     AdwMessageDialog* dialog = shownMessageDialog();
                     auto label = [dialog](const char* id) {
                       const char* l = adw_message_dialog_get_response_label(dialog, id);
                       return std::string(l ? l : "");
                     };
                     const char* h = adw_message_dialog_get_heading(dialog);
                     const char* b = adw_message_dialog_get_body(dialog);
                     const std::string heading = h ? h : "", body = b ? b : "";
                     d.check("chinese_update_offer",
                             heading == "有新版本可用" && body.rfind("vellari 9.9.0 已发布，您当前的版本是 ", 0) == 0 &&
                                 body.find("\n\n下载地址：\n") != std::string::npos && label("later") == "稍后" &&
                                 label("open") == "打开下载页面",
                             heading + " | " + body + " | " + label("later") + " | " + label("open"));
                     d.screenshotOf(GTK_WIDGET(dialog), "chinese-update-offer");
                     if (!pressDialogButton(dialog, "稍后")) {
                       d.fail("chinese_update_offer", "no button 稍后");
                       return;
                     }
                     d.waitNative("update offer closed", [] { return shownMessageDialog() == nullptr; }, 5000,
                                  [&d] { d.runNext(); });
                   });
    });
  });
}

// Save… of the open page's file: GTK's own file dialog is in Chinese too
// (its buttons, its places and its name field), with the app's title.
void chineseSaveDialog(Driver& d) {
  d.steps.push_back([&d] {
    clickJs(d, "#attachments li.attachment button[id^=save-]", [&d] {
      // The places appear once the dialog has read them.
      d.waitNative("save dialog with its places",
                   [] {
                     GtkWidget* w = shownFileChooser();
                     if (!w || gtk_widget_get_width(w) <= 0) return false;
                     auto labels = labelsIn(w);
                     return hasTitle(labels, "其他位置") || hasTitle(labels, "Other Locations");
                   },
                   10000, [&d] {
                     GtkWidget* dialog = shownFileChooser();
                     auto labels = labelsIn(dialog);
                     const char* title = gtk_window_get_title(GTK_WINDOW(dialog));
                     bool ok = title && std::string(title) == "保存文件";
                     for (const char* want : {"取消(_C)", "保存(_S)", "主目录", "其他位置"}) {
                       ok = ok && hasTitle(labels, want);
                     }
                     ok = ok && (hasTitle(labels, "名称(_N)") || hasTitle(labels, "名称(_N)："));
                     for (const char* english : {"_Cancel", "_Save", "_Name", "_Name:", "Home", "Other Locations"}) {
                       ok = ok && !hasTitle(labels, english);
                     }
                     d.check("chinese_save_dialog", ok, std::string(title ? title : "") + " | " + joined(labels));
                     d.screenshotOf(dialog, "chinese-save-dialog");
                     G_GNUC_BEGIN_IGNORE_DEPRECATIONS
                     gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
                     G_GNUC_END_IGNORE_DEPRECATIONS
                     d.waitNative("save dialog closed", [] { return shownFileChooser() == nullptr; }, 10000,
                                  [&d] { d.runNext(); });
                   });
    });
  });
}

void syncPanelAndLanguage(Driver& d) {
  auto& s = d.steps;
  s.push_back([&d] {
    clickJs(d, "#open-sync", [&d] {
      waitThen(d, "sync panel", "return document.body.getAttribute('data-sync-panel') === 'ready';", [&d] {
        d.js("return {account: document.getElementById('sync-account').textContent,"
             " last: document.getElementById('sync-last').textContent};",
             [&d](Json v) {
               d.check("local_account_named_in_sync_panel",
                       v.value("account", "") == "Account: Local User" && v.value("last", "") == "Not yet", v.dump());
               d.runNext();
             });
      });
    });
  });
  // The language switch with a page open: it is open again in Chinese.
  s.push_back([&d] { openPageFromTree(d, "Beta", [&d] { d.runNext(); }); });
  s.push_back([&d] {
    d.js("window.__e2eBeforeSwitch = true; return true;", [&d](Json) {
      clickJs(d, "#switch-language", [&d] { d.runNext(); });
    });
  });
  s.push_back([&d] {
    answerDialog(d, "language_dialog_shown",
                 {"Switch language", "Show vellari in Chinese? The window reloads.", "Switch", "Cancel"}, "Switch");
  });
  s.push_back([&d] {
    d.waitFor("chinese window",
              "return !window.__e2eBeforeSwitch && document.body && document.documentElement.lang === 'zh' &&"
              " document.body.getAttribute('data-ready') === 'true';",
              20000, [&d] {
                waitThen(d, "page open again",
                         "return !document.getElementById('editor').hidden &&"
                         " document.getElementById('page-title').value === 'Beta';",
                         [&d] {
                           d.check("language_switch_keeps_the_open_page", true);
                           d.runNext();
                         });
              });
  });
  checkTranslated(d, "chinese_editor_translated", "chinese-editor");
  checkChineseMenu(d, "language_switch_reaches_the_menu");
}


}  // namespace

void featuresScenario(Driver& d) {
  addCommonStart(d);
  pinAndTree(d);
  editorRow(d);
  dashboard(d);
  searching(d);
  syncPanelAndLanguage(d);
}

// The restart in Chinese: every pane a person opens shows Chinese texts.
void featuresChineseScenario(Driver& d) {
  auto& s = d.steps;
  addCommonStart(d);
  s.push_back([&d] {
    d.js("return {lang: document.documentElement.lang, search: document.getElementById('search-input').placeholder,"
         " brand: document.getElementById('brand').textContent};",
         [&d](Json v) {
           d.check("chinese_after_restart",
                   v.value("lang", "") == "zh" && v.value("search", "") == "搜索标题和正文" &&
                       v.value("brand", "") == "岚笺",
                   v.dump());
           d.runNext();
         });
  });
  checkTranslated(d, "chinese_start_translated", "chinese-start");
  clickThenWait(d, "#tree .node.folder", "folder pane", "return !document.getElementById('folder-pane').hidden;");
  checkTranslated(d, "chinese_folder_translated", "");
  s.push_back([&d] { openPageFromTree(d, "Gamma", [&d] { d.runNext(); }); });
  checkTranslated(d, "chinese_page_translated", "");
  s.push_back([&d] {
    clickJs(d, "#delete-page", [&d] {
      answerDialog(d, "chinese_delete_question", {"删除", "删除页面“Gamma”？", "删除", "取消"}, "取消");
    });
  });
  // What the host draws itself is in Chinese from the start.
  checkChineseMenu(d, "chinese_menu_from_start");
  chineseUpdateOffer(d);
  pickThroughDialog(d, "#attach-file", envOr("VELLARI_E2E_PICK_DIR") + "/receipt.txt", "chinese_attach_dialog", false);
  s.push_back([&d] {
    waitThen(d, "file listed", "return document.querySelectorAll('#attachments li.attachment').length === 1;");
  });
  chineseSaveDialog(d);
  searchFor(d, "zebra", "v.hits.length === 20");
  checkTranslated(d, "chinese_search_translated", "chinese-search");
  searchFor(d, "", "true");
  clickThenWait(d, "#open-dashboard", "dashboard",
                "return document.querySelectorAll('#widget-list li.widget').length === 2;");
  checkTranslated(d, "chinese_dashboard_translated", "chinese-dashboard");
  clickThenWait(d, "#open-sync", "sync panel", "return document.body.getAttribute('data-sync-panel') === 'ready';");
  checkTranslated(d, "chinese_sync_panel_translated", "chinese-sync");
  clickThenWait(d, "#open-account", "account window", "return document.getElementById('account-dialog').open;");
  checkTranslated(d, "chinese_account_window_translated", "chinese-account");
}

// A secure page made in the window, a file attached to it and opened: polkit
// says yes, and the file shows.
void featuresSecureScenario(Driver& d) {
  auto& s = d.steps;
  const std::string pickDir = envOr("VELLARI_E2E_PICK_DIR");
  addCommonStart(d);
  s.push_back([&d] { clickJs(d, "#new-secure-page", [&d] { d.runNext(); }); });
  s.push_back([&d] {
    waitThen(d, "secure editor", "return !document.getElementById('editor').hidden &&"
                                 " !document.getElementById('secure-mark').hidden;");
  });
  s.push_back([&d] { typeJs(d, "#page-title", "Tax papers", [&d] { d.runNext(); }); });
  s.push_back([&d] { clickJs(d, "#save-page", [&d] { d.runNext(); }); });
  s.push_back([&d] { waitThen(d, "secure page listed", treeHas("Tax papers")); });
  pickThroughDialog(d, "#attach-file", pickDir + "/secret.txt", "secure_attach_dialog", false);
  s.push_back([&d] {
    waitThen(d, "secure file listed", "return document.querySelectorAll('#attachments li.attachment').length === 1;",
             [&d] {
               d.js("const p = window.vellariApp.openPageMap(); return {type: p.type,"
                    " secure: !!document.querySelector('#tree .node.page.secure')};",
                    [&d](Json v) {
                      d.check("secure_page_made_in_the_window",
                              v.value("type", "") == "secdocs" && v.value("secure", false), v.dump());
                      d.runNext();
                    });
             });
  });
  s.push_back([&d] {
    clickJs(d, "#attachments li.attachment button[id^=open-]", [&d] {
      waitThen(d, "file shown", "return document.body.getAttribute('data-file-viewer') !== null;", [&d] {
        d.js("const v = document.getElementById('file-viewer'); const pre = v.querySelector('pre');"
             "return {state: document.body.getAttribute('data-file-viewer'), hidden: v.hidden,"
             " text: pre ? pre.textContent : null};",
             [&d](Json v) {
               d.check("secure_file_opened_after_authentication",
                       v.value("state", "") == "open" && !v.value("hidden", true) &&
                           v.value("text", Json()) == Json("account 12-345-678\n"),
                       v.dump());
               picture(d, "secure-opened");
             });
      });
    });
  });
}

// The restart with polkit's no (and no success remembered): the file stays
// closed, and the person reads why in the app's words.
void featuresSecureDeniedScenario(Driver& d) {
  auto& s = d.steps;
  addCommonStart(d);
  s.push_back([&d] { openPageFromTree(d, "Tax papers", [&d] { d.runNext(); }); });
  s.push_back([&d] {
    clickJs(d, "#attachments li.attachment button[id^=open-]", [&d] {
      waitThen(d, "refusal shown", "return document.body.getAttribute('data-file-viewer') === 'locked';", [&d] {
        d.js("const v = document.getElementById('file-viewer');"
             "return {text: v.textContent, hidden: v.hidden, file: !!v.querySelector('pre, img')};",
             [&d](Json v) {
               d.check("secure_file_refused_in_a_sentence",
                       v.value("text", "") ==
                               "The file stays locked: the device owner was not confirmed (it was refused, or "
                               "this computer cannot ask)." &&
                           !v.value("hidden", true) && !v.value("file", true),
                       v.dump());
               picture(d, "secure-refused");
             });
      });
    });
  });
}

}  // namespace vellari::e2e
