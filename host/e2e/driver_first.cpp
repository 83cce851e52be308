// The first start and the restart: the start address, a folder and a page
// made through the window's controls, a resize that keeps the page, frames of
// other origins and new-window links kept away from the handlers, and the
// collection and window size back after a restart.
#include "driver.h"
#include "platform_gtk.h"
#include "vellari/version.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>
#include <vector>

namespace vellari::e2e {
namespace {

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

// The start address and its query.
void checkStartAddress(Driver& d) {
  auto& s = d.steps;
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
}

// A folder through the web application's own controls, and a page inside it.
void makeFolderAndPage(Driver& d) {
  auto& s = d.steps;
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
}

  // A resize keeps the page and stores the size once the resizing is over:
  // wait for the stored size itself, not for a guess of the delay.
void resizeKeepsPageAndStoresSize(Driver& d) {
  auto& s = d.steps;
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
}

  // A frame of another origin reaches no handler.
void crossOriginFrameReachesNoHandler(Driver& d) {
  auto& s = d.steps;
  s.push_back([&d] {
    d.probeOrigin = startProbeServer(kProbePage);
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
}

  // A new-window link to https goes to the system's opener; one to the own
  // origin opens nothing.
void newWindowLinks(Driver& d) {
  auto& s = d.steps;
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

}  // namespace

void firstScenario(Driver& d) {
  addCommonStart(d);
  checkStartAddress(d);
  makeFolderAndPage(d);
  resizeKeepsPageAndStoresSize(d);
  crossOriginFrameReachesNoHandler(d);
  newWindowLinks(d);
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

}  // namespace vellari::e2e
