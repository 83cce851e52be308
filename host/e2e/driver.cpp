// The end-to-end driver: the real host and library with a scripted user in
// front of them. It plays one scenario against the web application's own
// controls, prints one "CHECK <name> ok|FAIL <detail>" line per check, saves
// screenshots and exits 0 only when every check passed.
//
//   vellari_e2e_driver first|restart|sync|services|signin|files|updates|journey-...|features... <output-dir>
//   vellari_e2e_driver open <address>   (a second launch that hands over an address)
//
// The caller provides the temporary home (HOME, XDG_*), BROWSER and a display.
#include "apis/config/config.h"
#include "components/webview/commands/auth.h"
#include "driver.h"
#include "host_app.h"
#include "platform_gtk.h"
#include "vellari/version.h"

#include <adwaita.h>
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace vellari::e2e {

Driver* gDriver = nullptr;

// Where a title's row of the folder tree lies in the view, in CSS pixels.
struct Box {
  double x = 0, y = 0, w = 0, h = 0;
};

// True when the picture holds drawn content inside `box` (scaled by `scale`
// from CSS pixels): text on its row shows as dark and light pixels side by
// side, an unpainted or empty row as one flat colour.
bool pictureShowsContentIn(GdkTexture* picture, const Box& box, double scale) {
  int width = gdk_texture_get_width(picture), height = gdk_texture_get_height(picture);
  std::vector<guchar> pixels(static_cast<size_t>(width) * height * 4);
  gdk_texture_download(picture, pixels.data(), static_cast<gsize>(width) * 4);
  int x0 = std::max(0, int(box.x * scale)), y0 = std::max(0, int(box.y * scale));
  int x1 = std::min(width, int((box.x + box.w) * scale)), y1 = std::min(height, int((box.y + box.h) * scale));
  if (x1 <= x0 || y1 <= y0) return false;
  int lo = 255 * 3, hi = 0;
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) {
      const guchar* p = &pixels[(static_cast<size_t>(y) * width + x) * 4];
      int sum = p[0] + p[1] + p[2];
      lo = std::min(lo, sum);
      hi = std::max(hi, sum);
    }
  }
  return hi - lo > 3 * 100;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string appSupportDir() {
  const char* d = std::getenv("VELLARI_APP_SUPPORT_DIR");
  if (d && *d) return d;
  return std::string(g_get_user_data_dir()) + "/com.brightquarry.pembrik";
}

std::string formEncode(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') out += char(c);
    else if (c == ' ') out += '+';
    else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// A page of another origin that tries every way into the handlers.
const char* kProbePage = R"HTML(<!doctype html><html><body><script>
const out = {};
out.hasVellari = typeof window.vellari !== 'undefined';
out.hasHandlers = !!(window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.execFolderActions);
try { parent.vellari.callHandler('execFolderActions', {action: 'createFolder', title: 'EVIL-1'}); out.parentAccess = 'allowed'; }
catch (e) { out.parentAccess = 'blocked'; }
try { parent.postMessage({__vellari: 'call', id: 990001, handler: 'execFolderActions',
  args: [{action: 'createFolder', title: 'EVIL-2'}]}, '*'); out.posted = true; } catch (e) { out.posted = String(e); }
try { top.postMessage({__vellari: 'diag', text: '{"kind":"console","level":"error","message":"[LogError] from frame"}'}, '*'); } catch (e) {}
parent.postMessage({probe: out}, '*');
</script></body></html>)HTML";

// A one-page HTTP server on 127.0.0.1 for the probe frame; it lives as long
// as the driver process.
std::string startProbeServer(const char* page = kProbePage) {
  // Each connection is served on a thread of its own: WebKit may open a
  // connection and send nothing on it (a pre-connection), and a blocking read
  // on the main loop would then stall the whole window.
  GSocketService* service = g_threaded_socket_service_new(8);
  GError* err = nullptr;
  GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
  GSocketAddress* addr = g_inet_socket_address_new(loopback, 0);
  GSocketAddress* effective = nullptr;
  if (!g_socket_listener_add_address(G_SOCKET_LISTENER(service), addr, G_SOCKET_TYPE_STREAM,
                                     G_SOCKET_PROTOCOL_TCP, nullptr, &effective, &err)) {
    g_clear_error(&err);
    return {};
  }
  guint16 port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(effective));
  g_object_unref(effective);
  g_object_unref(addr);
  g_object_unref(loopback);
  g_signal_connect(service, "run",
                   G_CALLBACK(+[](GThreadedSocketService*, GSocketConnection* conn, GObject*, gpointer page) -> gboolean {
                     GInputStream* in = g_io_stream_get_input_stream(G_IO_STREAM(conn));
                     char buf[4096];
                     g_input_stream_read(in, buf, sizeof buf, nullptr, nullptr);
                     std::string body = static_cast<const char*>(page);
                     std::string resp = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                                        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
                     GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(conn));
                     g_output_stream_write_all(out, resp.data(), resp.size(), nullptr, nullptr, nullptr);
                     g_io_stream_close(G_IO_STREAM(conn), nullptr, nullptr);
                     return TRUE;
                   }),
                   const_cast<char*>(page));
  g_socket_service_start(service);
  return "http://127.0.0.1:" + std::to_string(port);
}

void clickJs(Driver& d, const std::string& selector, std::function<void()> then) {
  d.js("const e = document.querySelector(" + Json(selector).dump() + "); if (!e) return false; e.click(); return true;",
       [&d, selector, then](Json r) {
         if (r != Json(true)) {
           d.fail("click " + selector, r.dump());
           return;
         }
         then();
       });
}

void typeJs(Driver& d, const std::string& selector, const std::string& text, std::function<void()> then) {
  d.js("const e = document.querySelector(" + Json(selector).dump() + "); if (!e) return false; e.focus(); e.value = " +
           Json(text).dump() + "; e.dispatchEvent(new Event('input', {bubbles: true})); return true;",
       [&d, selector, then](Json r) {
         if (r != Json(true)) {
           d.fail("type " + selector, r.dump());
           return;
         }
         then();
       });
}

const char* kTreeHas = "return Array.from(document.querySelectorAll('#tree .node')).some(n => n.textContent.includes(%s));";

std::string treeHas(const std::string& title) {
  std::string s = kTreeHas;
  s.replace(s.find("%s"), 2, Json(title).dump());
  return s;
}

void addCommonStart(Driver& d) {
  auto& s = d.steps;
  s.push_back([&d] {
    d.waitNative("window shown by the app", [&d] { return d.app->windowManager().shownByApp(); }, 20000, [&d] {
      d.check("window_hidden_until_app_shows_it", !d.mappedBeforeShown);
      d.runNext();
    });
  });
  s.push_back([&d] {
    d.waitFor("web application ready", "return document.body && document.body.getAttribute('data-ready') === 'true';",
              20000, [&d] { d.runNext(); });
  });
}

void firstScenario(Driver& d) {
  auto& s = d.steps;
  addCommonStart(d);
  // The start address and its query.
  s.push_back([&d] {
    d.js("return {origin: location.origin, path: location.pathname, search: location.search};", [&d](Json r) {
      std::string origin = r.value("origin", "");
      std::string want = "?os=macos&locale=en&nativeOrigin=" + formEncode(origin) + "&region=us&version=" +
                         formEncode(std::string(VELLARI_VERSION) + "(" + VELLARI_BUILD_NUMBER + ")") +
                         "&w=1000.0&safeAreaTop=0.0&safeAreaBottom=0.0";
      d.check("start_address_origin", origin.rfind("http://127.0.0.1:", 0) == 0, origin);
      d.check("start_address_query", r.value("path", "") == "/" && r.value("search", "") == want,
              r.dump() + " want " + want);
      d.screenshot("start");
      d.runNext();
    });
  });
  // A folder through the web application's own controls.
  s.push_back([&d] { clickJs(d, "#new-folder", [&d] { d.runNext(); }); });
  s.push_back([&d] { typeJs(d, "#folder-title-input", "Trip notes", [&d] { d.runNext(); }); });
  s.push_back([&d] { clickJs(d, "#folder-title-ok", [&d] { d.runNext(); }); });
  s.push_back([&d] {
    d.waitFor("folder listed", treeHas("Trip notes"), 5000, [&d] {
      d.check("folder_created_through_controls", true);
      d.runNext();
    });
  });
  // A page inside it.
  s.push_back([&d] { clickJs(d, "#new-page", [&d] { d.runNext(); }); });
  s.push_back([&d] {
    d.waitFor("editor open", "return !document.getElementById('editor').hidden;", 5000, [&d] { d.runNext(); });
  });
  s.push_back([&d] { typeJs(d, "#page-title", "Packing list", [&d] { d.runNext(); }); });
  s.push_back([&d] { typeJs(d, "#page-body", "socks\nmap of the coast", [&d] { d.runNext(); }); });
  s.push_back([&d] { clickJs(d, "#save-page", [&d] { d.runNext(); }); });
  s.push_back([&d] {
    d.waitFor("page listed", treeHas("Packing list"), 5000, [&d] {
      d.check("page_created_through_controls", true);
      d.screenshot("edited");
      d.runNext();
    });
  });
  // A resize keeps the page and stores the size once the resizing is over:
  // wait for the stored size itself, not for a guess of the delay.
  s.push_back([&d] {
    d.js("window.__vellariE2eMarker = 4242; return performance.getEntriesByType('navigation').length;", [&d](Json) {
      gtk_window_set_default_size(d.app->window(), 1200, 800);
      d.waitNative("window resized",
                   [&d] { return gtk_widget_get_width(GTK_WIDGET(d.app->window())) == 1200; }, 5000, [&d] {
                     d.waitNative("window size stored", [] {
                       auto prefs = Json::parse(readFile(appSupportDir() + "/app_preferences.json"), nullptr, false);
                       return prefs.is_object() && prefs.value("window_size", Json()) == Json("1200.0,800.0");
                     }, 20000, [&d] { d.runNext(); });
                   });
    });
  });
  s.push_back([&d] {
    d.js("return window.__vellariE2eMarker === 4242;", [&d](Json r) {
      d.check("resize_keeps_page", r == Json(true), r.dump());
      auto prefs = Json::parse(readFile(appSupportDir() + "/app_preferences.json"), nullptr, false);
      std::string size = prefs.is_object() && prefs.contains("window_size") ? prefs["window_size"].dump() : "none";
      d.check("resize_stores_size", size == "\"1200.0,800.0\"", size);
      d.runNext();
    });
  });
  // A frame of another origin reaches no handler.
  s.push_back([&d] {
    d.probeOrigin = startProbeServer();
    int before = d.app->webView().deliveredCalls.load();
    d.js("window.__probe = null; window.__forgedReplies = 0;"
         "window.addEventListener('message', e => { if (e.data && e.data.probe) window.__probe = e.data.probe;"
         " if (e.data && e.data.__vellari === 'reply' && e.data.id === 990001) window.__forgedReplies++; });"
         "const f = document.createElement('iframe'); f.src = " +
             Json(d.probeOrigin + "/probe").dump() + "; f.style.display = 'none'; document.body.append(f); return true;",
         [&d, before](Json) {
           d.waitFor("probe frame ran", "return window.__probe !== null;", 5000, [&d, before] {
             Driver::after(1000, [&d, before] {
               int delivered = d.app->webView().deliveredCalls.load();
               d.js("await window.vellariApp.refresh(); const s = window.vellariApp.state();"
                    "return {probe: window.__probe, forged: window.__forgedReplies,"
                    " evil: s.folders.filter(f => String(f.title).startsWith('EVIL')).length};",
                    [&d, before, delivered](Json r) {
                      Json probe = r.value("probe", Json());
                      bool ok = probe.is_object() && probe.value("hasVellari", true) == false &&
                                probe.value("hasHandlers", true) == false &&
                                probe.value("parentAccess", "") == "blocked" && r.value("forged", 1) == 0 &&
                                r.value("evil", 1) == 0;
                      d.check("cross_origin_frame_reaches_no_handler", ok, r.dump());
                      // The refresh above is the page's own call: exactly one.
                      d.check("cross_origin_frame_no_native_call", delivered == before, std::to_string(delivered - before));
                      d.runNext();
                    });
             });
           });
         });
  });
  // A new-window link to https goes to the system's opener; one to the own
  // origin opens nothing.
  s.push_back([&d] {
    d.js("const a = document.createElement('a'); a.id = 'e2e-ext'; a.href = 'https://example.com/vellari-e2e?x=1';"
         "a.target = '_blank'; a.textContent = 'ext'; document.body.append(a);"
         "const b = document.createElement('a'); b.id = 'e2e-own'; b.href = location.origin + '/own-e2e';"
         "b.target = '_blank'; document.body.append(b); b.click(); a.click(); return location.href;",
         [&d](Json before) {
           const char* log = std::getenv("VELLARI_E2E_BROWSER_LOG");
           std::string path = log ? log : "";
           d.waitNative("url opener called", [path] { return readFile(path).find("vellari-e2e") != std::string::npos; },
                        5000, [&d, before, path] {
                          Driver::after(500, [&d, before, path] {
                            std::string opened = readFile(path);
                            d.check("new_window_link_opens_in_browser",
                                    opened == "https://example.com/vellari-e2e?x=1\n", opened);
                            d.js("return location.href;", [&d, before](Json now) {
                              d.check("view_stays_on_its_page", now == before, now.dump());
                              d.screenshot("final");
                              d.runNext();
                            });
                          });
                        });
         });
  });
}

void restartScenario(Driver& d) {
  auto& s = d.steps;
  addCommonStart(d);
  s.push_back([&d] {
    d.waitFor("listed again", treeHas("Trip notes") + "", 5000, [&d] {
      d.waitFor("page listed again", treeHas("Packing list"), 5000, [&d] {
        d.check("listed_after_restart", true);
        auto size = d.app->windowManager().getSize();
        d.check("stored_size_used_at_start", size.width == 1200 && size.height == 800,
                std::to_string(size.width) + "x" + std::to_string(size.height));
        d.runNext();
      });
    });
  });
  // The picture shows the rows that the check found: after the page has
  // rendered a frame of them, taken from the view, and its pixels checked
  // where each row lies.
  s.push_back([&d] {
    d.js("await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));"
         "const box = t => { const n = Array.from(document.querySelectorAll('#tree .node'))"
         ".find(n => n.textContent.includes(t)); if (!n) return null; const b = n.getBoundingClientRect();"
         " return {x: b.x, y: b.y, w: b.width, h: b.height}; };"
         "return {width: window.innerWidth, folder: box('Trip notes'), page: box('Packing list')};",
         [&d](Json rows) {
           d.viewPicture("restart", [&d, rows](GdkTexture* picture) {
             bool ok = picture && rows.value("width", 0.0) > 0 && rows["folder"].is_object() &&
                       rows["page"].is_object();
             if (ok) {
               double scale = gdk_texture_get_width(picture) / rows["width"].get<double>();
               for (const char* key : {"folder", "page"}) {
                 const Json& r = rows[key];
                 Box b{r.value("x", 0.0), r.value("y", 0.0), r.value("w", 0.0), r.value("h", 0.0)};
                 ok = ok && pictureShowsContentIn(picture, b, scale);
               }
             }
             d.check("restart_picture_shows_listing", ok, rows.dump());
             d.runNext();
           });
         });
  });
}

// The account that the sync scenario signs in, as the sign-in flow would
// leave it: its record with a 16-character secret, its sign-in token in the
// web application's shared storage, and the current account id.
constexpr const char* kSyncUid = "e2e-user-1";
constexpr const char* kSyncSecret = "Kx7Qm2Vr9Tz4Lp6W";

std::string bridgeCall(const std::string& handler, const Json& args) {
  return "await (async () => { const r = await window.vellari.callHandler(" + Json(handler).dump() + ", " +
         args.dump() + "); if (r.error !== null) throw new Error(" + Json(handler).dump() +
         " + ': ' + r.error); return r.data; })()";
}

// Reloads the web application and waits for its new page to be ready.
void reloadApp(Driver& d, std::function<void()> then) {
  d.js("window.__e2eBeforeReload = true; setTimeout(() => location.reload(), 0); return true;", [&d, then](Json) {
    d.waitFor("web application ready after reload",
              "return !window.__e2eBeforeReload && document.body && "
              "document.body.getAttribute('data-ready') === 'true';",
              20000, then);
  });
}

// Signs in the test account (as the sign-in flow leaves it, with the web
// service's tokens "e2e-access" and "e2e-refresh") and reloads the page.
void signInTestAccount(Driver& d, std::function<void()> then) {
  Json user = {{"account_id", kSyncUid}, {"ctime", "1700000000000"}, {"utime", "1700000000000"},
               {"info", {{"nickname", "E2E"}, {"secret", kSyncSecret}}}};
  Json token = {{"access_token", "e2e-access"}, {"refresh_token", "e2e-refresh"}};
  d.js(bridgeCall("execUserActions", {{"action", "insertUser"}, {"user", user}}) + ";" +
           bridgeCall("execStorageActions", {{"action", "saveStringToStorage"},
                                             {"id", std::string("auth_token_") + kSyncUid},
                                             {"value", token.dump()},
                                             {"options", {{"ignoreUid", true}}}}) +
           ";" + bridgeCall("execUserActions", {{"action", "updateCurUid"}, {"uid", kSyncUid}}) + "; return true;",
       [&d, then](Json r) {
         if (r != Json(true)) {
           d.fail("signed_in", r.dump());
           return;
         }
         reloadApp(d, then);
       });
}

void openSyncPanel(Driver& d, std::function<void()> then) {
  clickJs(d, "#open-sync", [&d, then] {
    d.waitFor("sync panel ready",
              "return !document.getElementById('sync-pane').hidden && "
              "document.body.getAttribute('data-sync-panel') === 'ready';",
              20000, then);
  });
}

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

// The WebDAV server of the sync scenario: the test's Apache, with its address,
// account and a folder of its own on it (VELLARI_E2E_DAV_URL, _USER,
// _PASSWORD, _BASEDIR), and where the server keeps that folder on this
// machine (VELLARI_E2E_DAV_STORE), so that the files the run sent can be
// looked at. The scenario types these into the panel like a user.
struct DavServer {
  std::string url, user, password, baseDir, store;
  bool given() const { return !url.empty() && !user.empty() && !password.empty() && !baseDir.empty() && !store.empty(); }
};

const DavServer& davServer() {
  static const DavServer server = [] {
    auto env = [](const char* name) {
      const char* v = std::getenv(name);
      return std::string(v ? v : "");
    };
    return DavServer{env("VELLARI_E2E_DAV_URL"), env("VELLARI_E2E_DAV_USER"), env("VELLARI_E2E_DAV_PASSWORD"),
                     env("VELLARI_E2E_DAV_BASEDIR"), env("VELLARI_E2E_DAV_STORE")};
  }();
  return server;
}

// The remote configuration comes from the test's web service, not from the
// network.
void useTestConfiguration() {
  if (const char* url = std::getenv("VELLARI_E2E_CONFIG_URL"); url && *url) {
    vellari::setAppConfigUrlForTests(std::string(url));
  }
}

// Starts a run with the panel's button and waits for the panel's answer.
void runFromPanel(Driver& d, const std::string& what) {
  d.steps.push_back([&d] { clickJs(d, "#sync-run", [&d] { d.runNext(); }); });
  d.steps.push_back([&d, what] {
    d.waitFor(what,
              "const t = document.getElementById('sync-result').textContent;"
              "return t.startsWith('Sync finished') || t.startsWith('Sync failed');",
              60000, [&d] { d.runNext(); });
  });
}

void syncScenario(Driver& d) {
  auto& s = d.steps;
  addCommonStart(d);
  s.push_back([&d] {
    if (!davServer().given()) {
      d.fail("dav_server_given", "VELLARI_E2E_DAV_URL, _USER, _PASSWORD, _BASEDIR and _STORE are needed");
      return;
    }
    useTestConfiguration();
    d.runNext();
  });
  // The local account cannot sync, and the panel says so instead of offering targets.
  s.push_back([&d] { openSyncPanel(d, [&d] { d.runNext(); }); });
  s.push_back([&d] {
    d.js(kPanelView, [&d](Json v) {
      std::string text = v.value("impossible", Json()).is_string() ? v["impossible"].get<std::string>() : "";
      d.check("local_account_cannot_sync",
              text.find("cannot sync") != std::string::npos && v.value("controls", true) == false &&
                  v.value("status", "") == "local",
              v.dump());
      d.screenshot("local-account");
      d.runNext();
    });
  });
  // The text cipher of the app services through the real bridge.
  s.push_back([&d] {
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
  // Sign in an account (as the sign-in flow leaves it) and reload.
  s.push_back([&d] { signInTestAccount(d, [&d] { d.runNext(); }); });
  s.push_back([&d] { openSyncPanel(d, [&d] { d.runNext(); }); });
  s.push_back([&d] {
    d.js(kPanelView, [&d](Json v) {
      Json targets = v.value("targets", Json::array());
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
      d.check("account_named_by_nickname",
              v.value("account", "") == "Account: E2E" && v.value("last", "") == "Not yet", v.dump());
      d.runNext();
    });
  });
  // Choosing the own service stores it as the account's channel.
  s.push_back([&d] { clickJs(d, "#sync-save", [&d] { d.runNext(); }); });
  s.push_back([&d] {
    d.waitFor("settings saved", "return document.getElementById('sync-result').textContent.startsWith('Saved');",
              10000, [&d] {
                d.js("const users = " + bridgeCall("execUserActions", {{"action", "queryUsers"}}) +
                         "; const u = users.find(x => x.account_id === " + Json(kSyncUid).dump() +
                         "); return u && u.sync ? u.sync : null;",
                     [&d](Json sync) {
                       d.check("own_service_stored",
                               sync == Json{{"channel_id", "0"}, {"channel_origin", "0"}}, sync.dump());
                       d.js(kPanelView, [&d](Json v) {
                         d.check("own_service_marked_in_use", v.value("current", "") == "in use", v.dump());
                         d.screenshot("own-service");
                         d.runNext();
                       });
                     });
              });
  });
  // A WebDAV server: its settings, tested with a wrong and then the right
  // password, stored encrypted, and never shown back in clear.
  s.push_back([&d] {
    d.js("const sel = document.getElementById('sync-target'); sel.value = 'webdav';"
         "sel.dispatchEvent(new Event('change')); return sel.value === 'webdav';",
         [&d](Json r) {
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
  s.push_back([&d] { typeJs(d, "#sync-field-password", "not-the-password", [&d] { d.runNext(); }); });
  s.push_back([&d] { clickJs(d, "#sync-test", [&d] { d.runNext(); }); });
  s.push_back([&d] {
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
                d.check("ping_success_shown", true);
                d.runNext();
              });
  });
  s.push_back([&d] { clickJs(d, "#sync-save", [&d] { d.runNext(); }); });
  s.push_back([&d] {
    d.waitFor("webdav saved", "return document.getElementById('sync-result').textContent.startsWith('Saved');",
              10000, [&d] {
                d.js("const users = " + bridgeCall("execUserActions", {{"action", "queryUsers"}}) +
                         "; const u = users.find(x => x.account_id === " + Json(kSyncUid).dump() +
                         "); return {sync: u.sync, channels: u.config && u.config.sync_channels,"
                         " html: document.documentElement.outerHTML,"
                         " values: Array.from(document.querySelectorAll('input')).map(i => i.value)};",
                     [&d](Json r) {
                       Json channels = r.value("channels", Json());
                       Json entry = channels.is_array() && channels.size() == 1 ? channels[0] : Json();
                       Json config = entry.is_object() ? entry.value("config", Json()) : Json();
                       const DavServer& dav = davServer();
                       bool sealed = config.is_object() && config.size() == 4 &&
                                     config.value("password", "") != dav.password &&
                                     config.value("username", "") != dav.user &&
                                     config.value("endpoint", "") != dav.url &&
                                     config.value("baseDir", "") != dav.baseDir &&
                                     config.value("password", "").size() >= 16;
                       d.check("settings_stored_encrypted",
                               sealed && entry.value("origin", "") == "webdav" && r["sync"].is_object() &&
                                   r["sync"].value("channel_id", "") == entry.value("id", "-") &&
                                   r["sync"].value("channel_origin", "") == "webdav",
                               r["sync"].dump() + " " + channels.dump());
                       std::string html = r.value("html", "");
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
  // The stored password (left empty in the form) still passes the test.
  s.push_back([&d] { clickJs(d, "#sync-test", [&d] { d.runNext(); }); });
  s.push_back([&d] {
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
  // Something to sync: a folder with a page, through the web application.
  s.push_back([&d] { clickJs(d, "#new-folder", [&d] { d.runNext(); }); });
  s.push_back([&d] { typeJs(d, "#folder-title-input", "Synced folder", [&d] { d.runNext(); }); });
  s.push_back([&d] { clickJs(d, "#folder-title-ok", [&d] { d.runNext(); }); });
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
    d.js("const p = window.vellariApp.state().pages.find(x => x.title === 'Synced page'); return p ? p.id : null;",
         [&d](Json id) {
           if (!id.is_string()) {
             d.fail("page_id", id.dump());
             return;
           }
           d.syncedPageId = id.get<std::string>();
           d.runNext();
         });
  });
  // A wrong password typed before Sync now is saved and the run fails: the
  // state line shows the failure and its message.
  s.push_back([&d] { openSyncPanel(d, [&d] { d.runNext(); }); });
  s.push_back([&d] { typeJs(d, "#sync-field-password", "changed-on-the-server", [&d] { d.runNext(); }); });
  runFromPanel(d, "run with a wrong password");
  s.push_back([&d] {
    d.js(kPanelView, [&d](Json v) {
      d.check("run_error_shown",
              v.value("result", "") == "Sync failed" && v.value("status", "") == "failed" &&
                  v.value("error", Json()).is_string() && !v["error"].get<std::string>().empty() &&
                  v.value("stateLine", "").rfind("Sync failed", 0) == 0,
              v.dump());
      d.check("run_error_names_its_stage",
              v.value("error", Json()).is_string() && v["error"].get<std::string>().find("Stage: ") != std::string::npos,
              v.dump());
      Driver::after(500, [&d] {
        d.screenshot("run-failed");
        d.runNext();
      });
    });
  });
  // With the right password the WebDAV target receives the collection.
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
      std::string manifest = readFile(base + "/snapshots/manifest.json");
      bool found = Json::parse(manifest, nullptr, false).is_object() &&
                   std::filesystem::is_regular_file(base + "/pages/" + d.syncedPageId + "/data.json") &&
                   std::filesystem::is_regular_file(base + "/folders/folder.json");
      d.check("files_on_dav_target", found, base + " manifest=" + manifest);
      d.runNext();
    });
  });
  // Back to the own service, which receives the collection as well.
  s.push_back([&d] {
    d.js("const sel = document.getElementById('sync-target'); sel.value = '0';"
         "sel.dispatchEvent(new Event('change')); return true;",
         [&d](Json) { d.runNext(); });
  });
  s.push_back([&d] { clickJs(d, "#sync-save", [&d] { d.runNext(); }); });
  s.push_back([&d] {
    d.waitFor("own service saved again",
              "return document.getElementById('sync-result').textContent.startsWith('Saved');", 10000,
              [&d] { d.runNext(); });
  });
  runFromPanel(d, "run to the own service");
  s.push_back([&d] {
    d.js(kPanelView, [&d](Json v) {
      d.check("own_service_run_finished",
              v.value("chosen", "") == "0" && v.value("result", "") == "Sync finished." &&
                  v.value("error", Json(1)).is_null() && v.value("stateLine", "").rfind("Sync failed", 0) != 0,
              v.dump());
      std::printf("SYNCED_PAGE %s\n", d.syncedPageId.c_str());
      Driver::after(500, [&d] {
        d.screenshot("own-service-synced");
        d.runNext();
      });
    });
  });
}

// ---- the services scenario: native dialogs, the clipboard and toasts

// The first widget below `root` (itself included) for which `match` holds.
GtkWidget* findWidget(GtkWidget* root, const std::function<bool(GtkWidget*)>& match) {
  if (!root) return nullptr;
  if (match(root)) return root;
  for (GtkWidget* c = gtk_widget_get_first_child(root); c; c = gtk_widget_get_next_sibling(c)) {
    if (GtkWidget* found = findWidget(c, match)) return found;
  }
  return nullptr;
}

bool showsLabel(GtkWidget* root, const std::string& text) {
  return findWidget(root, [&text](GtkWidget* w) {
           return GTK_IS_LABEL(w) && gtk_widget_get_mapped(w) && text == gtk_label_get_text(GTK_LABEL(w));
         }) != nullptr;
}

// The message dialog on screen, or null.
AdwMessageDialog* shownMessageDialog() {
  GListModel* tops = gtk_window_get_toplevels();
  AdwMessageDialog* found = nullptr;
  for (guint i = 0; i < g_list_model_get_n_items(tops) && !found; ++i) {
    auto* w = GTK_WIDGET(g_list_model_get_item(tops, i));
    if (ADW_IS_MESSAGE_DIALOG(w) && gtk_widget_get_mapped(w)) found = ADW_MESSAGE_DIALOG(w);
    g_object_unref(w);
  }
  return found;
}

// Presses the dialog's button with `label` as a user would.
bool pressDialogButton(AdwMessageDialog* dialog, const std::string& label) {
  GtkWidget* b = findWidget(GTK_WIDGET(dialog), [&label](GtkWidget* w) {
    return GTK_IS_BUTTON(w) && gtk_button_get_label(GTK_BUTTON(w)) && label == gtk_button_get_label(GTK_BUTTON(w));
  });
  if (!b) return false;
  g_signal_emit_by_name(b, "clicked");
  return true;
}

DialogView viewOf(AdwMessageDialog* d) {
  auto text = [](const char* s) { return std::string(s ? s : ""); };
  return {text(adw_message_dialog_get_heading(d)), text(adw_message_dialog_get_body(d)),
          text(adw_message_dialog_get_response_label(d, "ok")),
          text(adw_message_dialog_get_response_label(d, "cancel"))};
}

// Reads the clipboard's text until it is `want` or 5 s passed.
void waitClipboardText(Driver& d, const std::string& name, const std::string& want, std::function<void(std::string)> then,
                       std::chrono::steady_clock::time_point deadline = {}) {
  if (deadline == std::chrono::steady_clock::time_point{}) deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  struct Read {
    Driver* d;
    std::string name, want;
    std::function<void(std::string)> then;
    std::chrono::steady_clock::time_point deadline;
  };
  auto* r = new Read{&d, name, want, std::move(then), deadline};
  gdk_clipboard_read_text_async(
      gdk_display_get_clipboard(gdk_display_get_default()), nullptr,
      [](GObject* src, GAsyncResult* res, gpointer data) {
        std::unique_ptr<Read> r(static_cast<Read*>(data));
        GError* err = nullptr;
        char* text = gdk_clipboard_read_text_finish(GDK_CLIPBOARD(src), res, &err);
        g_clear_error(&err);
        std::string got = text ? text : "";
        g_free(text);
        if (got == r->want || std::chrono::steady_clock::now() > r->deadline) {
          r->then(got);
          return;
        }
        Read copy = *r;
        Driver::after(100, [copy] { waitClipboardText(*copy.d, copy.name, copy.want, copy.then, copy.deadline); });
      },
      r);
}

// Waits for a message dialog, checks what it shows, then presses `press`.
void answerDialog(Driver& d, const std::string& check, const DialogView& want, const std::string& press,
                  const std::string& picture) {
  d.waitNative("dialog for " + check, [] { return shownMessageDialog() != nullptr; }, 10000, [&d, check, want, press, picture] {
    AdwMessageDialog* dialog = shownMessageDialog();
    DialogView v = viewOf(dialog);
    d.check(check, v.heading == want.heading && v.body == want.body && v.ok == want.ok && v.cancel == want.cancel,
            v.heading + " | " + v.body + " | " + v.ok + " | " + v.cancel);
    if (!picture.empty()) d.screenshot(picture);
    if (!pressDialogButton(dialog, press)) {
      d.fail(check, "no button " + press);
      return;
    }
    d.waitNative("dialog closed after " + press, [] { return shownMessageDialog() == nullptr; }, 5000,
                 [&d] { d.runNext(); });
  });
}

void servicesScenario(Driver& d) {
  auto& s = d.steps;
  addCommonStart(d);
  s.push_back([&d] { clickJs(d, "#new-page", [&d] { d.runNext(); }); });
  s.push_back([&d] {
    d.waitFor("editor open", "return !document.getElementById('editor').hidden;", 5000, [&d] { d.runNext(); });
  });
  s.push_back([&d] { typeJs(d, "#page-title", "Clipboard note", [&d] { d.runNext(); }); });
  s.push_back([&d] { typeJs(d, "#page-body", "first line\nsecond line", [&d] { d.runNext(); }); });
  s.push_back([&d] { clickJs(d, "#save-page", [&d] { d.runNext(); }); });
  s.push_back([&d] { d.waitFor("page listed", treeHas("Clipboard note"), 5000, [&d] { d.runNext(); }); });
  // Copy puts the page's text on the system clipboard and says so in a toast.
  s.push_back([&d] { clickJs(d, "#copy-page", [&d] { d.runNext(); }); });
  s.push_back([&d] {
    waitClipboardText(d, "clipboard", "Clipboard note\nfirst line\nsecond line", [&d](std::string got) {
      d.check("copy_puts_page_text_on_clipboard", got == "Clipboard note\nfirst line\nsecond line", got);
      d.runNext();
    });
  });
  s.push_back([&d] {
    d.waitNative("toast shown", [&d] { return showsLabel(GTK_WIDGET(d.app->window()), "Copied to the clipboard"); },
                 5000, [&d] {
                   d.check("toast_shown", true);
                   d.screenshot("toast");
                   d.runNext();
                 });
  });
  // Deleting asks in a native dialog; Cancel keeps the page, Delete removes it.
  s.push_back([&d] { clickJs(d, "#delete-page", [&d] { d.runNext(); }); });
  s.push_back([&d] {
    answerDialog(d, "native_confirm_shows_question", {"Delete", "Delete the page “Clipboard note”?", "Delete", "Cancel"}, "Cancel",
                 "confirm-dialog");
  });
  s.push_back([&d] {
    Driver::after(500, [&d] {
      d.js(treeHas("Clipboard note"), [&d](Json r) {
        d.check("native_confirm_cancel_keeps_page", r == Json(true), r.dump());
        d.runNext();
      });
    });
  });
  s.push_back([&d] { clickJs(d, "#delete-page", [&d] { d.runNext(); }); });
  s.push_back([&d] {
    answerDialog(d, "native_confirm_shows_question_again", {"Delete", "Delete the page “Clipboard note”?", "Delete", "Cancel"}, "Delete");
  });
  s.push_back([&d] {
    d.waitFor("page deleted", "return !(" + std::string("(() => {") + treeHas("Clipboard note") + "})());", 5000, [&d] {
      d.check("native_confirm_ok_deletes_page", true);
      d.runNext();
    });
  });
  // The language switch asks first, then the window comes back in Chinese.
  s.push_back([&d] { clickJs(d, "#switch-language", [&d] { d.runNext(); }); });
  s.push_back([&d] {
    answerDialog(d, "language_dialog_shown",
                 {"Switch language", "Show vellari in Chinese? The window reloads.", "Switch", "Cancel"}, "Switch");
  });
  s.push_back([&d] {
    d.waitFor("reloaded in Chinese",
              "return document.documentElement.lang === 'zh' && document.body.getAttribute('data-ready') === 'true';",
              20000, [&d] {
                d.js("return document.getElementById('switch-language').textContent;", [&d](Json label) {
                  auto prefs = Json::parse(readFile(appSupportDir() + "/app_preferences.json"), nullptr, false);
                  std::string stored = prefs.is_object() ? prefs.value("app_locale", "") : "";
                  d.check("language_switched_after_native_confirm", label == Json("English") && stored == "zh",
                          label.dump() + " app_locale=" + stored);
                  d.screenshot("chinese");
                  d.runNext();
                });
              });
  });
}

// ---- the files scenario: attaching files and pictures, the camera, copying
// an image and saving a page file, through the system's file dialogs

// The file dialog on screen (the portal-less GtkFileChooserNative shows one
// of these), or null.
GtkWidget* shownFileChooser() {
  GListModel* tops = gtk_window_get_toplevels();
  GtkWidget* found = nullptr;
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  for (guint i = 0; i < g_list_model_get_n_items(tops) && !found; ++i) {
    auto* w = GTK_WIDGET(g_list_model_get_item(tops, i));
    if (GTK_IS_FILE_CHOOSER_DIALOG(w) && gtk_widget_get_mapped(w)) found = w;
    g_object_unref(w);
  }
  G_GNUC_END_IGNORE_DEPRECATIONS
  return found;
}

std::string pathOf(GFile* file) {
  if (!file) return {};
  char* p = g_file_get_path(file);
  std::string out = p ? p : "";
  g_free(p);
  return out;
}

struct ChooserView {
  bool multiple = false;
  bool filtered = false;
  std::string proposedName;
};

// Waits for a file dialog, lets `prepare` fill it as a user would, waits
// until it reports `want` as its choice and accepts it.
void acceptFileChooser(Driver& d, const std::string& what, std::function<void(GtkFileChooser*)> prepare,
                       std::string want, std::function<void(ChooserView)> then) {
  d.waitNative("file dialog for " + what, [] { return shownFileChooser() != nullptr; }, 10000,
               [&d, what, prepare, want, then] {
                 G_GNUC_BEGIN_IGNORE_DEPRECATIONS
                 GtkWidget* dialog = shownFileChooser();
                 auto* chooser = GTK_FILE_CHOOSER(dialog);
                 ChooserView view;
                 view.multiple = gtk_file_chooser_get_select_multiple(chooser);
                 view.filtered = gtk_file_chooser_get_filter(chooser) != nullptr;
                 if (gtk_file_chooser_get_action(chooser) == GTK_FILE_CHOOSER_ACTION_SAVE) {
                   char* name = gtk_file_chooser_get_current_name(chooser);
                   view.proposedName = name ? name : "";
                   g_free(name);
                 }
                 prepare(chooser);
                 // The dialog selects a file once its folder has loaded. Its
                 // own first folder may finish loading after ours and win:
                 // then the choice is made again, as a user would.
                 // The choice counts once it held for three polls in a row.
                 auto polls = std::make_shared<int>(0);
                 auto held = std::make_shared<int>(0);
                 d.waitNative(
                     what + " chosen in the dialog",
                     [want, prepare, polls, held] {
                       GtkWidget* w = shownFileChooser();
                       if (!w) return false;
                       GFile* f = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(w));
                       std::string got = pathOf(f);
                       if (f) g_object_unref(f);
                       *held = got == want ? *held + 1 : 0;
                       if (got != want && ++*polls % 10 == 0) prepare(GTK_FILE_CHOOSER(w));
                       return *held >= 3;
                     },
                     10000, [&d, view, then, what] {
                       d.screenshot(what + "-dialog");
                       gtk_dialog_response(GTK_DIALOG(shownFileChooser()), GTK_RESPONSE_ACCEPT);
                       d.waitNative(what + " dialog closed", [] { return shownFileChooser() == nullptr; }, 10000,
                                    [view, then] { then(view); });
                     });
                 G_GNUC_END_IGNORE_DEPRECATIONS
               });
}

void chooseFile(GtkFileChooser* chooser, const std::string& path) {
  GFile* f = g_file_new_for_path(path.c_str());
  gtk_file_chooser_set_file(chooser, f, nullptr);
  g_object_unref(f);
}

// Reads the clipboard's content of type `mime` (empty when it offers none).
void readClipboardBytes(const std::string& mime, std::function<void(std::string)> then) {
  struct Read {
    std::function<void(std::string)> then;
    GOutputStream* sink = nullptr;
  };
  const char* types[] = {mime.c_str(), nullptr};
  gdk_clipboard_read_async(
      gdk_display_get_clipboard(gdk_display_get_default()), types, G_PRIORITY_DEFAULT, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer data) {
        auto* r = static_cast<Read*>(data);
        GInputStream* in = gdk_clipboard_read_finish(GDK_CLIPBOARD(src), res, nullptr, nullptr);
        if (!in) {
          std::unique_ptr<Read> gone(r);
          gone->then({});
          return;
        }
        r->sink = g_memory_output_stream_new_resizable();
        g_output_stream_splice_async(
            r->sink, in, GOutputStreamSpliceFlags(G_OUTPUT_STREAM_SPLICE_CLOSE_SOURCE | G_OUTPUT_STREAM_SPLICE_CLOSE_TARGET),
            G_PRIORITY_DEFAULT, nullptr,
            [](GObject* sink, GAsyncResult* res, gpointer data) {
              std::unique_ptr<Read> r(static_cast<Read*>(data));
              g_output_stream_splice_finish(G_OUTPUT_STREAM(sink), res, nullptr);
              auto* mem = G_MEMORY_OUTPUT_STREAM(sink);
              std::string bytes(static_cast<const char*>(g_memory_output_stream_get_data(mem)),
                                g_memory_output_stream_get_data_size(mem));
              g_object_unref(sink);
              r->then(bytes);
            },
            r);
        g_object_unref(in);
      },
      new Read{std::move(then)});
}

std::string envOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

// The attachments that the editor lists for the open page.
const char* kAttachmentsView = R"JS(
return Array.from(document.querySelectorAll('#attachments li.attachment')).map(li => {
  const img = li.querySelector('img');
  return {id: li.dataset.assetId, name: li.querySelector('.name').textContent,
          picture: img ? {complete: img.complete, width: img.naturalWidth} : null};
});
)JS";

bool toastShown(Driver& d, const std::string& text) { return showsLabel(GTK_WIDGET(d.app->window()), text); }

void waitToast(Driver& d, const std::string& check, const std::string& text, std::function<void()> then) {
  d.waitNative("toast " + text, [&d, text] { return toastShown(d, text); }, 10000, [&d, check, then] {
    d.check(check, true);
    then();
  });
}

// Clicks `button`, chooses `file` in the open dialog that follows (checking
// that it allows several files and is restricted to a type exactly when
// `filtered`) and accepts it.
void pickThroughDialog(Driver& d, const std::string& button, const std::string& file, const std::string& check,
                       bool filtered) {
  d.steps.push_back([&d, button, file, check, filtered] {
    clickJs(d, button, [&d, file, check, filtered] {
      acceptFileChooser(d, check, [file](GtkFileChooser* c) { chooseFile(c, file); }, file,
                        [&d, check, filtered](ChooserView v) {
                          d.check(check, v.multiple && v.filtered == filtered,
                                  "multiple=" + std::to_string(v.multiple) + " filtered=" + std::to_string(v.filtered));
                          d.runNext();
                        });
    });
  });
}

void filesScenario(Driver& d) {
  auto& s = d.steps;
  const std::string pickDir = envOr("VELLARI_E2E_PICK_DIR");
  const std::string saveDir = envOr("VELLARI_E2E_SAVE_DIR");
  addCommonStart(d);
  s.push_back([&d] { clickJs(d, "#new-page", [&d] { d.runNext(); }); });
  s.push_back([&d] {
    d.waitFor("editor open", "return !document.getElementById('editor').hidden;", 5000, [&d] { d.runNext(); });
  });
  s.push_back([&d] { typeJs(d, "#page-title", "Receipts", [&d] { d.runNext(); }); });
  s.push_back([&d] { clickJs(d, "#save-page", [&d] { d.runNext(); }); });
  s.push_back([&d] { d.waitFor("page listed", treeHas("Receipts"), 5000, [&d] { d.runNext(); }); });
  // Attach file: the open dialog for any file, several at a time.
  pickThroughDialog(d, "#attach-file", pickDir + "/notes.txt", "attach_dialog_any_file", false);
  s.push_back([&d] { waitToast(d, "file_attached_toast", "1 file attached", [&d] { d.runNext(); }); });
  s.push_back([&d] {
    d.waitFor("attachment listed", "return document.querySelectorAll('#attachments li.attachment').length === 1;",
              10000, [&d] {
                d.js(kAttachmentsView, [&d](Json list) {
                  bool ok = list.is_array() && list.size() == 1 && list[0].value("name", "") == "notes.txt" &&
                            list[0]["picture"].is_null();
                  d.check("file_attached_to_page", ok, list.dump());
                  d.runNext();
                });
              });
  });
  // Add picture: the open dialog for images only; the picture shows in the
  // editor through the page-file route.
  pickThroughDialog(d, "#attach-image", pickDir + "/dot.png", "picture_dialog_images_only", true);
  s.push_back([&d] {
    d.waitFor("picture shown",
              "const img = document.querySelector('#attachments li.attachment img');"
              "return !!img && img.complete && img.naturalWidth > 0;",
              10000, [&d] {
                d.js(kAttachmentsView, [&d](Json list) {
                  bool ok = list.is_array() && list.size() == 2 && list[1].value("name", "") == "dot.png" &&
                            list[1]["picture"].is_object() && list[1]["picture"].value("width", 0) == 2;
                  d.check("picture_attached_and_shown", ok, list.dump());
                  std::printf("PICTURE_ASSET %s\n", list.is_array() && list.size() == 2
                                                        ? list[1].value("id", "").c_str()
                                                        : "");
                  std::printf("FILE_ASSET %s\n", list.is_array() && !list.empty() ? list[0].value("id", "").c_str() : "");
                  d.screenshot("attached");
                  d.runNext();
                });
              });
  });
  // Take photo: this machine has no camera, and the page says so in its own words.
  s.push_back([&d] {
    d.js("document.getElementById('message').textContent = ''; return true;", [&d](Json) {
      clickJs(d, "#take-photo", [&d] {
        d.waitFor("camera answer", "return document.getElementById('message').textContent !== '';", 10000, [&d] {
          d.js("return document.getElementById('message').textContent;", [&d](Json text) {
            d.check("camera_not_available_shown",
                    text == Json("No camera can be used on this computer: attach a picture instead."), text.dump());
            d.js(kAttachmentsView, [&d](Json list) {
              d.check("camera_attached_nothing", list.is_array() && list.size() == 2, list.dump());
              d.runNext();
            });
          });
        });
      });
    });
  });
  // Copy image: the picture's own bytes reach the clipboard as PNG. (The
  // list's first item is its heading.)
  s.push_back([&d, pickDir] {
    clickJs(d, "#attachments li.attachment:nth-child(3) button[id^=copy-]", [&d, pickDir] {
      waitToast(d, "image_copied_toast", "Image copied", [&d, pickDir] {
        readClipboardBytes("image/png", [&d, pickDir](std::string bytes) {
          std::string want = readFile(pickDir + "/dot.png");
          d.check("image_on_clipboard_as_png", !want.empty() && bytes == want,
                  std::to_string(bytes.size()) + " bytes, want " + std::to_string(want.size()));
          d.runNext();
        });
      });
    });
  });
  // Save…: the save dialog proposes the file's name; the file lands where
  // the user chose.
  s.push_back([&d, saveDir] {
    clickJs(d, "#attachments li.attachment:nth-child(2) button[id^=save-]", [&d, saveDir] {
      std::string target = saveDir + "/notes.txt";
      acceptFileChooser(d, "save", [target](GtkFileChooser* c) { chooseFile(c, target); }, target, [&d](ChooserView v) {
        d.check("save_dialog_proposes_the_name", v.proposedName == "notes.txt", v.proposedName);
        waitToast(d, "file_saved_toast", "Saved", [&d] { d.runNext(); });
      });
    });
  });
}

// ---- the updates scenario: the releases from the web service and the
// update check against the releases' appcast feed

void updatesScenario(Driver& d) {
  auto& s = d.steps;
  addCommonStart(d);
  s.push_back([&d] {
    useTestConfiguration();
    d.waitFor("account window ready", "return document.body.getAttribute('data-account-ready') === 'true';", 5000,
              [&d] { clickJs(d, "#open-account", [&d] { d.runNext(); }); });
  });
  s.push_back([&d] {
    clickJs(d, "button[data-action=getAppReleases]", [&d] {
      d.waitFor("releases listed", "return document.querySelectorAll('#account-releases li[data-platform]').length > 0;",
                20000, [&d] {
                  d.js("return Array.from(document.querySelectorAll('#account-releases li')).map(li => li.textContent);",
                       [&d](Json items) {
                         d.check("releases_listed",
                                 items == Json::array({"macos: 9.9.0 · 990", "windows: 9.8.0"}), items.dump());
                         d.screenshot("releases");
                         d.runNext();
                       });
                });
    });
  });
  s.push_back([&d] {
    clickJs(d, "button[data-action=checkForUpdates]", [&d] {
      d.waitNative("update dialog", [] { return shownMessageDialog() != nullptr; }, 20000, [&d] {
        DialogView v = viewOf(shownMessageDialog());
        std::string download = envOr("VELLARI_E2E_DOWNLOAD_URL");
        d.check("update_offered_with_its_download_page",
                v.heading == "A new version is available" && v.body.find("vellari 9.9.0 is available") == 0 &&
                    !download.empty() && v.body.find(download) != std::string::npos,
                v.heading + " | " + v.body);
        d.screenshot("update-dialog");
        if (!pressDialogButton(shownMessageDialog(), "Open download page")) {
          d.fail("update_offered_with_its_download_page", "no button to open the download page");
          return;
        }
        std::string log = envOr("VELLARI_E2E_BROWSER_LOG");
        d.waitNative("download page opened", [log, download] { return readFile(log).find(download) != std::string::npos; },
                     10000, [&d, log, download] {
                       d.check("download_page_opened_in_browser", readFile(log) == download + "\n", readFile(log));
                       d.waitFor("check answered",
                                 "return document.getElementById('account-result').textContent === "
                                 "'The check is done; the updater shows what it found.';",
                                 10000, [&d] {
                                   d.check("update_check_answered", true);
                                   d.runNext();
                                 });
                     });
      });
    });
  });
  // A feed that cannot be read: the reply names the platform's cause, and
  // the window says it in its own sentence.
  s.push_back([&d] {
    Json args = {{"action", "checkForUpdates"}, {"appcastUrl", envOr("VELLARI_E2E_MISSING_FEED")}};
    d.js("const r = await window.vellari.callHandler('execAppActions', " + args.dump() +
             "); return {error: r.error, shown: window.vellariApp.errorText(new Error(r.error))};",
         [&d](Json r) {
           d.check("update_failure_told_in_a_sentence",
                   r.value("error", Json()).is_string() &&
                       r["error"].get<std::string>().find("update_feed_unreachable") != std::string::npos &&
                       r.value("shown", "") == "The update server could not be reached. Please try again later.",
                   r.dump());
           d.runNext();
         });
  });
}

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

// ---- journeys: what a person does across restarts of the program, run as
// an unprivileged user with the system's polkit deciding device-owner
// authentication (tests/host/e2e/e2e_test.cpp starts each launch).

// Opens the page titled `title` from the folder tree and waits for its editor.
void openPageFromTree(Driver& d, const std::string& title, std::function<void()> then) {
  d.waitFor("page " + title + " listed", treeHas(title), 10000, [&d, title, then] {
    d.js("const n = Array.from(document.querySelectorAll('#tree .node')).find(n => n.textContent.includes(" +
             Json(title).dump() + ")); n.click(); return true;",
         [&d, title, then](Json) {
           d.waitFor("editor of " + title,
                     "return !document.getElementById('editor').hidden && "
                     "document.getElementById('page-title').value === " + Json(title).dump() + ";",
                     10000, then);
         });
  });
}

// Quits the way Ctrl+Q does: the action that the accelerator is bound to,
// right away, with nothing waited for. The program then ends by itself.
void quitWithCtrlQ(Driver& d) {
  gchar** accels = gtk_application_get_accels_for_action(GTK_APPLICATION(g_application_get_default()), "app.quit");
  bool bound = accels && accels[0] && std::string(accels[0]) == "<Control>q";
  g_strfreev(accels);
  d.check("quit_bound_to_ctrl_q", bound);
  std::printf("DONE failures=%d\n", d.failures);
  std::fflush(stdout);
  g_action_group_activate_action(G_ACTION_GROUP(g_application_get_default()), "quit", nullptr);
}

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
  auto& s = d.steps;
  s.push_back([&d] { clickJs(d, "#new-folder", [&d] { d.runNext(); }); });
  s.push_back([&d, folder] { typeJs(d, "#folder-title-input", folder, [&d] { d.runNext(); }); });
  s.push_back([&d] { clickJs(d, "#folder-title-ok", [&d] { d.runNext(); }); });
  s.push_back([&d, folder] { d.waitFor("folder listed", treeHas(folder), 5000, [&d] { d.runNext(); }); });
  s.push_back([&d] { clickJs(d, "#new-page", [&d] { d.runNext(); }); });
  s.push_back([&d] {
    d.waitFor("editor open", "return !document.getElementById('editor').hidden;", 5000, [&d] { d.runNext(); });
  });
  s.push_back([&d, title] { typeJs(d, "#page-title", title, [&d] { d.runNext(); }); });
  s.push_back([&d, body] { typeJs(d, "#page-body", body, [&d] { d.runNext(); }); });
  s.push_back([&d] { clickJs(d, "#save-page", [&d] { d.runNext(); }); });
  s.push_back([&d, title] { d.waitFor("page listed", treeHas(title), 5000, [&d] { d.runNext(); }); });
}

// First start: a folder, a page with a file and a picture, text typed and the
// program quit with Ctrl+Q at once, before the editor's own pause.
void journeyEditScenario(Driver& d) {
  auto& s = d.steps;
  const std::string pickDir = envOr("VELLARI_E2E_PICK_DIR");
  addCommonStart(d);
  addFolderAndPage(d, "Journey", "Day one", "first line");
  pickThroughDialog(d, "#attach-file", pickDir + "/notes.txt", "journey_file_dialog", false);
  s.push_back([&d] {
    d.waitFor("file listed", "return document.querySelectorAll('#attachments li.attachment').length === 1;", 10000,
              [&d] { d.runNext(); });
  });
  pickThroughDialog(d, "#attach-image", pickDir + "/dot.png", "journey_picture_dialog", true);
  s.push_back([&d] {
    d.waitFor("picture shown",
              "const img = document.querySelector('#attachments li.attachment img');"
              "return !!img && img.complete && img.naturalWidth > 0;",
              10000, [&d] { d.runNext(); });
  });
  // The last words, and Ctrl+Q straight after them.
  s.push_back([&d] {
    typeJs(d, "#page-body", "first line\ntyped just before quitting", [&d] {
      d.js("return document.getElementById('save-state').textContent;", [&d](Json state) {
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
  s.push_back([&d] { openPageFromTree(d, "Day one", [&d] { d.runNext(); }); });
  s.push_back([&d] {
    d.js("return document.getElementById('page-body').value;", [&d](Json body) {
      d.check("typed_text_kept_after_quit", body == Json("first line\ntyped just before quitting"), body.dump());
      d.js(kServedSizes, [&d](Json files) {
        bool ok = files.is_array() && files.size() == 2;
        for (const auto& f : ok ? files : Json::array()) ok = ok && f.value("status", 0) == 200;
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
  auto rightClickAt = [&d](const std::string& selector, const std::string& check, bool editable) {
    d.steps.push_back([&d, selector, check, editable] {
      d.js("const r = document.querySelector(" + Json(selector).dump() + ").getBoundingClientRect();"
           "return {x: r.x + 20, y: r.y + 10};",
           [&d, check, editable](Json at) {
             int before = d.app->webView().lastContextMenu().first;
             std::string move = "xdotool mousemove --sync " + std::to_string(int(at.value("x", 0.0))) + " " +
                                std::to_string(int(at.value("y", 0.0))) + " click 3";
             if (std::system(move.c_str()) != 0) {
               d.fail(check, "xdotool failed: " + move);
               return;
             }
             d.waitNative(check + " menu", [&d, before] { return d.app->webView().lastContextMenu().first > before; },
                          10000, [&d, check, editable] {
                            auto items = d.app->webView().lastContextMenu().second;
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
    int refused = d.app->webView().refusedHistoryNavigations.load();
    d.js("history.back(); return location.href;", [&d, refused](Json before) {
      Driver::after(1500, [&d, refused, before] {
        d.js("return location.href;", [&d, refused, before](Json now) {
          int after = d.app->webView().refusedHistoryNavigations.load();
          d.check("history_navigation_refused",
                  now == before && now.get<std::string>().find("e2e=1") != std::string::npos && after > refused,
                  now.dump() + " refused " + std::to_string(after - refused));
          d.runNext();
        });
      });
    });
  });
}

// The sync panel's WebDAV target with the test server's settings, saved as
// the account's choice.
void chooseDavTarget(Driver& d) {
  auto& s = d.steps;
  s.push_back([&d] { openSyncPanel(d, [&d] { d.runNext(); }); });
  s.push_back([&d] {
    d.js("const sel = document.getElementById('sync-target'); sel.value = 'webdav';"
         "sel.dispatchEvent(new Event('change')); return true;",
         [&d](Json) {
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
    d.waitFor("webdav saved", "return document.getElementById('sync-result').textContent.startsWith('Saved');",
              10000, [&d] { d.runNext(); });
  });
}

void checkRunFinished(Driver& d, const std::string& check) {
  runFromPanel(d, check);
  d.steps.push_back([&d, check] {
    d.js(kPanelView, [&d, check](Json v) {
      d.check(check, v.value("result", "") == "Sync finished." && v.value("error", Json(1)).is_null(), v.dump());
      d.runNext();
    });
  });
}

const char* kSyncState = "return (await window.vellari.callHandler('execSyncActions', {action: 'getSyncState'})).data;";

// A signed-in account (not the local one) syncs its collection to WebDAV and
// quits with Ctrl+Q.
void journeyAccountScenario(Driver& d) {
  auto& s = d.steps;
  const std::string pickDir = envOr("VELLARI_E2E_PICK_DIR");
  addCommonStart(d);
  s.push_back([&d] {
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
    d.js(bridgeCall("execWidgetActions", {{"action", "replaceWidgets"}, {"widgets", widgets}}) + "; return true;",
         [&d](Json r) {
           d.check("widget_added", r == Json(true), r.dump());
           d.runNext();
         });
  });
  chooseDavTarget(d);
  checkRunFinished(d, "account_synced_to_webdav");
  s.push_back([&d] {
    d.js(kSyncState, [&d](Json state) {
      d.check("last_sync_time_after_run", state.is_object() && state["lastSyncTime"].is_string(), state.dump());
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
    d.js("return " + bridgeCall("execUserActions", {{"action", "getCurUid"}}) + ";", [&d](Json uid) {
      d.check("account_current_after_restart", uid == Json(kSyncUid), uid.dump());
      d.runNext();
    });
  });
  s.push_back([&d] { openPageFromTree(d, "Itinerary", [&d] { d.runNext(); }); });
  s.push_back([&d] {
    d.js(kSyncState, [&d](Json state) {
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
  auto& s = d.steps;
  addCommonStart(d);
  s.push_back([&d] {
    useTestConfiguration();
    signInTestAccount(d, [&d] { d.runNext(); });
  });
  chooseDavTarget(d);
  checkRunFinished(d, "second_device_synced");
  s.push_back([&d] {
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

constexpr const char* kSecurePageId = "secure-e2e";

// A secure page with a file over 512 KiB. With polkit's yes the file is
// attached encrypted and saved back in clear; printed for the test.
void journeySecureScenario(Driver& d) {
  auto& s = d.steps;
  const std::string pickDir = envOr("VELLARI_E2E_PICK_DIR");
  const std::string saveDir = envOr("VELLARI_E2E_SAVE_DIR");
  addCommonStart(d);
  s.push_back([&d] {
    Json page = {{"id", kSecurePageId}, {"uid", "localuser"}, {"type", "secdocs"}, {"pid", nullptr}, {"pined", false},
                 {"ctime", "2026-01-01 00:00:00"}, {"utime", "2026-01-01 00:00:00"},
                 {"content", {{"titleConfig", {{"title", "Passport scans"}}}, {"data", Json::array()}}},
                 {"text_content", ""}, {"external", Json::object()}};
    page["action"] = "insertPage";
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
                  std::printf("SECURE_ASSET %s\n", list.is_array() && list.size() == 1 ? list[0].value("id", "").c_str() : "");
                  d.runNext();
                });
              });
  });
  s.push_back([&d, saveDir] {
    clickJs(d, "#attachments li.attachment button[id^=save-]", [&d, saveDir] {
      std::string target = saveDir + "/scan.bin";
      acceptFileChooser(d, "secure save", [target](GtkFileChooser* c) { chooseFile(c, target); }, target,
                        [&d](ChooserView) { waitToast(d, "secure_file_saved_after_authentication", "Saved", [&d] { d.runNext(); }); });
    });
  });
  s.push_back([&d] {
    d.js(kServedSizes, [&d](Json files) {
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
      bool ok = files.is_array() && files.size() == 1 && files[0].value("status", 200) != 200 &&
                files[0].value("size", 1) < 1024;
      d.check("secure_file_not_served_when_refused", ok, files.dump());
      d.runNext();
    });
  });
  s.push_back([&d] {
    d.js("document.getElementById('message').textContent = ''; return true;", [&d](Json) {
      clickJs(d, "#attachments li.attachment button[id^=save-]", [&d] {
        d.waitFor("refusal shown", "return document.getElementById('message').textContent !== '';", 15000, [&d] {
          d.js("return document.getElementById('message').textContent;", [&d](Json text) {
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

// The reference of the cold-start benchmark: a bare WebKitGTK window that
// loads a static page from a loopback server; it quits at the page's first
// handler call (or, should that call not arrive, when its load finished).
int runBareWebView() {
  GtkApplication* app = gtk_application_new("com.brightquarry.pembrik.bench", G_APPLICATION_NON_UNIQUE);
  g_signal_connect(app, "activate", G_CALLBACK(+[](GApplication* a, gpointer) {
                     GtkWindow* win = GTK_WINDOW(gtk_application_window_new(GTK_APPLICATION(a)));
                     gtk_window_set_default_size(win, 1000, 740);
                     WebKitUserContentManager* ucm = webkit_user_content_manager_new();
                     webkit_user_content_manager_register_script_message_handler(ucm, "ping", nullptr);
                     g_signal_connect(ucm, "script-message-received::ping",
                                      G_CALLBACK(+[](WebKitUserContentManager*, JSCValue*, gpointer app) {
                                        g_application_quit(G_APPLICATION(app));
                                      }),
                                      a);
                     WebKitNetworkSession* session = webkit_network_session_new_ephemeral();
                     GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "network-session", session,
                                                              "user-content-manager", ucm, nullptr));
                     gtk_window_set_child(win, view);
                     // The page's script has run once its load finished.
                     g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer app) {
                       if (std::getenv("VELLARI_BENCH_DEBUG")) std::fprintf(stderr, "bare: load event %d\n", int(e));
                       if (e == WEBKIT_LOAD_FINISHED) g_application_quit(G_APPLICATION(app));
                     }), a);
                     g_signal_connect(view, "load-failed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, char* uri, GError* e, gpointer) -> gboolean {
                       std::fprintf(stderr, "bare: load of %s failed: %s\n", uri, e ? e->message : "");
                       return FALSE;
                     }), nullptr);
                     gtk_window_present(win);
                     std::string origin = startProbeServer("<!doctype html><html><body><h1>bench</h1><script>"
                                                           "window.webkit.messageHandlers.ping.postMessage('ready');"
                                                           "</script></body></html>");
                     webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), (origin + "/").c_str());
                   }),
                   nullptr);
  int rc = g_application_run(G_APPLICATION(app), 0, nullptr);
  g_object_unref(app);
  return rc;
}

}  // namespace vellari::e2e

int main(int argc, char** argv) {
  using namespace vellari::e2e;
  if (argc >= 2 && std::string(argv[1]) == "bare") return runBareWebView();
  if (argc == 3 && std::string(argv[1]) == "open") {
    // A second launch with an address, as the desktop starts the program for
    // a callback of its scheme: it hands the address to the running driver.
    vellari::host::HostOptions options;
    options.applicationId = "com.brightquarry.pembrik.e2e";
    HostApp forwarder(options);
    char* args[] = {argv[0], argv[2], nullptr};
    return forwarder.run(2, args);
  }
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s first|restart|sync|services|signin|files|updates|coldstart <output-dir> | open <address> | bare\n", argv[0]);
    return 2;
  }
  Driver d;
  gDriver = &d;
  d.scenario = argv[1];
  d.outDir = argv[2];
  vellari::host::HostOptions options;
  // Its own application id, so that a desktop session's vellari is not reused.
  options.applicationId = "com.brightquarry.pembrik.e2e";
  options.onStarted = [&d] {
    g_signal_connect(d.app->window(), "map", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                       auto* drv = static_cast<Driver*>(data);
                       if (!drv->app->windowManager().shownByApp()) drv->mappedBeforeShown = true;
                     }),
                     &d);
    d.check("window_hidden_at_start", !gtk_widget_get_visible(GTK_WIDGET(d.app->window())));
    if (d.scenario == "coldstart") {
      // The benchmark: quit at the start page's first handler call.
      d.waitNative("first handler call", [&d] { return d.app->webView().deliveredCalls.load() > 0; }, 60000,
                   [&d] { d.app->quit(); }, 2);
      return;
    }
    if (d.scenario == "first") {
      firstScenario(d);
    } else if (d.scenario == "sync") {
      syncScenario(d);
    } else if (d.scenario == "services") {
      servicesScenario(d);
    } else if (d.scenario == "signin") {
      signinScenario(d);
    } else if (d.scenario == "files") {
      filesScenario(d);
    } else if (d.scenario == "updates") {
      updatesScenario(d);
    } else if (d.scenario == "journey-edit") {
      journeyEditScenario(d);
    } else if (d.scenario == "journey-edit-restart") {
      journeyEditRestartScenario(d);
    } else if (d.scenario == "journey-context-menu") {
      journeyContextMenuScenario(d);
    } else if (d.scenario == "journey-account") {
      journeyAccountScenario(d);
    } else if (d.scenario == "journey-account-restart") {
      journeyAccountRestartScenario(d);
    } else if (d.scenario == "journey-second-device") {
      journeySecondDeviceScenario(d);
    } else if (d.scenario == "journey-secure") {
      journeySecureScenario(d);
    } else if (d.scenario == "journey-secure-denied") {
      journeySecureDeniedScenario(d);
    } else if (d.scenario == "features") {
      featuresScenario(d);
    } else if (d.scenario == "features-chinese") {
      featuresChineseScenario(d);
    } else if (d.scenario == "features-secure") {
      featuresSecureScenario(d);
    } else if (d.scenario == "features-secure-denied") {
      featuresSecureDeniedScenario(d);
    } else {
      restartScenario(d);
    }
    Driver::after(90000, [&d] { d.fail("scenario", "took longer than 90 s"); });
    d.runNext();
  };
  HostApp app(options);
  d.app = &app;
  char* args[] = {argv[0], nullptr};
  int rc = app.run(1, args);
  if (rc != 0) return rc;
  return d.failures == 0 ? 0 : 1;
}
