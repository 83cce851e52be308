// What the end-to-end driver's scenarios share: the scripted user (Driver)
// and the steps and looks that more than one file of scenarios uses. Each
// driver_<group>.cpp holds one group of scenarios, which play against one
// running program; driver.cpp holds the shared steps and main, which picks
// the scenario by name.
#pragma once

#include "host_app.h"

#include <adwaita.h>
#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vellari::e2e {

using Json = nlohmann::json;
using vellari::host::HostApp;

struct Driver {
  HostApp* app = nullptr;
  std::string scenario;
  std::string outDir;
  int failures = 0;
  bool mappedBeforeShown = false;
  std::vector<std::function<void()>> steps;
  size_t next = 0;
  std::string probeOrigin;
  std::string syncedPageId;

  void check(const std::string& name, bool ok, const std::string& detail = {}) {
    std::printf("CHECK %s %s %s\n", name.c_str(), ok ? "ok" : "FAIL", ok ? "" : detail.c_str());
    std::fflush(stdout);
    if (!ok) ++failures;
  }

  void runNext() {
    if (next >= steps.size()) {
      finish();
      return;
    }
    auto step = steps[next++];
    step();
  }

  void finish() {
    std::printf("DONE failures=%d\n", failures);
    std::fflush(stdout);
    app->quit();
  }

  void fail(const std::string& name, const std::string& detail) {
    check(name, false, detail);
    screenshot("failure");
    finish();
  }

  // Runs an async JS function body in the page's own world and hands its
  // JSON result on. A call made while the page reloads can be dropped with
  // its context and never answer, so after `answerMs` the call counts as
  // failed and a late answer is ignored.
  void js(const std::string& body, std::function<void(Json)> done, int answerMs = 15000) {
    struct Call {
      std::function<void(Json)> done;
      bool answered = false;
      void answer(Json r) {
        if (answered) return;
        answered = true;
        done(std::move(r));
      }
    };
    auto call = std::make_shared<Call>();
    call->done = std::move(done);
    after(answerMs, [call] { call->answer(Json{{"__error", "no answer"}}); });
    auto* boxed = new std::shared_ptr<Call>(call);
    webkit_web_view_call_async_javascript_function(
        app->view(), body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* src, GAsyncResult* res, gpointer data) {
          std::unique_ptr<std::shared_ptr<Call>> call(static_cast<std::shared_ptr<Call>*>(data));
          GError* err = nullptr;
          JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &err);
          Json out;
          if (!v) {
            out = Json{{"__error", err ? err->message : "failed"}};
            g_clear_error(&err);
          } else {
            char* text = jsc_value_to_json(v, 0);
            out = text ? Json::parse(text, nullptr, false) : Json();
            g_free(text);
            g_object_unref(v);
          }
          (*call)->answer(std::move(out));
        },
        boxed);
  }

  // Polls `condition` (a JS body returning true when done) every 100 ms.
  void waitFor(const std::string& name, const std::string& condition, int timeoutMs, std::function<void()> then) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    auto poll = std::make_shared<std::function<void()>>();
    *poll = [this, name, condition, deadline, then, poll] {
      js(condition, [this, name, deadline, then, poll](Json r) {
        if (r.is_boolean() && r.get<bool>()) {
          then();
        } else if (std::chrono::steady_clock::now() > deadline) {
          fail(name, "timed out; last " + r.dump());
        } else {
          after(100, *poll);
        }
      }, 3000);
    };
    (*poll)();
  }

  void waitNative(const std::string& name, std::function<bool()> condition, int timeoutMs, std::function<void()> then,
                  int intervalMs = 100) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    auto poll = std::make_shared<std::function<void()>>();
    *poll = [this, name, condition, deadline, then, poll, intervalMs] {
      if (condition()) {
        then();
      } else if (std::chrono::steady_clock::now() > deadline) {
        fail(name, "timed out");
      } else {
        after(intervalMs, *poll);
      }
    };
    (*poll)();
  }

  static void after(int ms, std::function<void()> fn) {
    auto* boxed = new std::function<void()>(std::move(fn));
    g_timeout_add_full(G_PRIORITY_DEFAULT, guint(ms),
                       [](gpointer data) -> gboolean {
                         (*static_cast<std::function<void()>*>(data))();
                         return G_SOURCE_REMOVE;
                       },
                       boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }

  void screenshot(const std::string& name) { screenshotOf(GTK_WIDGET(app->window()), name); }

  // The picture of the toplevel `w` (the main window, or a dialog, which is
  // a window of its own) as <scenario>-<name>.png.
  void screenshotOf(GtkWidget* w, const std::string& name) {
    int width = gtk_widget_get_width(w), height = gtk_widget_get_height(w);
    if (width <= 0 || height <= 0) return;
    GdkPaintable* paintable = gtk_widget_paintable_new(w);
    GtkSnapshot* snapshot = gtk_snapshot_new();
    gdk_paintable_snapshot(paintable, snapshot, width, height);
    GskRenderNode* node = gtk_snapshot_free_to_node(snapshot);
    if (node) {
      GskRenderer* renderer = gtk_native_get_renderer(GTK_NATIVE(w));
      graphene_rect_t viewport = GRAPHENE_RECT_INIT(0, 0, float(width), float(height));
      GdkTexture* texture = gsk_renderer_render_texture(renderer, node, &viewport);
      std::string path = outDir + "/" + scenario + "-" + name + ".png";
      gdk_texture_save_to_png(texture, path.c_str());
      g_object_unref(texture);
      gsk_render_node_unref(node);
      std::printf("SCREENSHOT %s\n", path.c_str());
    }
    g_object_unref(paintable);
  }

  // The web view's own picture of the page as its current state renders it
  // (not the frame the window last composited, which can lag behind the
  // page), saved as <scenario>-<name>.png. `done` gets the picture, or null
  // when the view could not make one; it is released after `done` returns.
  void viewPicture(const std::string& name, std::function<void(GdkTexture*)> done) {
    struct Pending {
      Driver* d;
      std::string path;
      std::function<void(GdkTexture*)> done;
    };
    auto* pending = new Pending{this, outDir + "/" + scenario + "-" + name + ".png", std::move(done)};
    webkit_web_view_get_snapshot(
        app->view(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* src, GAsyncResult* res, gpointer data) {
          std::unique_ptr<Pending> p(static_cast<Pending*>(data));
          GError* err = nullptr;
          GdkTexture* picture = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(src), res, &err);
          g_clear_error(&err);
          if (picture) {
            gdk_texture_save_to_png(picture, p->path.c_str());
            std::printf("SCREENSHOT %s\n", p->path.c_str());
          }
          p->done(picture);
          if (picture) g_object_unref(picture);
        },
        pending);
  }
};

std::string readFile(const std::string& path);
// The app's data directory, where its settings and database lie.
std::string appSupportDir();
std::string envOr(const char* name, const char* fallback = "");
// A one-page HTTP server on 127.0.0.1 serving `page`; it lives as long as the
// driver process. Its origin.
std::string startProbeServer(const char* page);

// Clicks the element of `selector` in the page (a failure ends the scenario).
void clickJs(Driver& d, const std::string& selector, std::function<void()> then);
// Types `text` into the field of `selector` as one input event.
void typeJs(Driver& d, const std::string& selector, const std::string& text, std::function<void()> then);
// A JS body that is true when the folder tree lists `title`.
std::string treeHas(const std::string& title);
// A JS expression awaiting one handler call; it throws on the reply's error.
std::string bridgeCall(const std::string& handler, const Json& args);

// The account that the sync and journey scenarios sign in, as the sign-in
// flow would leave it: its record with a 16-character secret, its sign-in
// token in the web application's shared storage, and the current account id.
inline constexpr const char* kSyncUid = "e2e-user-1";
inline constexpr const char* kSyncSecret = "Kx7Qm2Vr9Tz4Lp6W";
// Reloads the web application and waits for its new page to be ready.
void reloadApp(Driver& d, std::function<void()> then);
// Signs in the test account (with the web service's tokens "e2e-access" and
// "e2e-refresh") and reloads the page.
void signInTestAccount(Driver& d, std::function<void()> then);
// The remote configuration comes from the test's web service, not from the network.
void useTestConfiguration();

// The first steps of every scenario: the window shown, the page ready.
void addCommonStart(Driver& d);
// Opens the page titled `title` from the folder tree and waits for its editor.
void openPageFromTree(Driver& d, const std::string& title, std::function<void()> then);
// Quits the way Ctrl+Q does; the program then ends by itself.
void quitWithCtrlQ(Driver& d);

// The first widget below `root` (itself included) for which `match` holds.
GtkWidget* findWidget(GtkWidget* root, const std::function<bool(GtkWidget*)>& match);
bool showsLabel(GtkWidget* root, const std::string& text);

// The message dialog on screen, or null; what it shows; pressing its button.
AdwMessageDialog* shownMessageDialog();
struct DialogView {
  std::string heading, body, ok, cancel;
};
DialogView viewOf(AdwMessageDialog* d);
bool pressDialogButton(AdwMessageDialog* dialog, const std::string& label);
// Waits for a message dialog, checks what it shows, then presses `press`.
void answerDialog(Driver& d, const std::string& check, const DialogView& want, const std::string& press,
                  const std::string& picture = {});

// The file dialog on screen (the portal-less GtkFileChooserNative shows one
// of these), or null.
GtkWidget* shownFileChooser();
std::string pathOf(GFile* file);
// What a file dialog offered when it came up.
struct ChooserView {
  bool multiple = false;
  bool filtered = false;
  std::string proposedName;
};
// Waits for a file dialog, lets `prepare` fill it as a user would, waits
// until it reports `want` as its choice and accepts it.
void acceptFileChooser(Driver& d, const std::string& what, std::function<void(GtkFileChooser*)> prepare,
                       std::string want, std::function<void(ChooserView)> then);
void chooseFile(GtkFileChooser* chooser, const std::string& path);
// Clicks `button`, chooses `file` in the open dialog that follows and accepts it.
void pickThroughDialog(Driver& d, const std::string& button, const std::string& file, const std::string& check,
                       bool filtered);
// Waits for the toast `text`, checks `check`, then goes on.
void waitToast(Driver& d, const std::string& check, const std::string& text, std::function<void()> then);

// The attachments that the editor lists for the open page.
extern const char* kAttachmentsView;

// The sync panel (driver_sync.cpp): opening it, what it shows, a run from its
// button, the test's WebDAV server chosen there, and a run that must finish.
void openSyncPanel(Driver& d, std::function<void()> then);
extern const char* kPanelView;
// The WebDAV server of the sync scenarios: the test's Apache, with its address,
// account and a folder of its own on it (VELLARI_E2E_DAV_URL, _USER,
// _PASSWORD, _BASEDIR), and where the server keeps that folder on this
// machine (VELLARI_E2E_DAV_STORE), so that the files a run sent can be
// looked at. The scenarios type these into the panel like a user.
struct DavServer {
  std::string url, user, password, baseDir, store;
  bool given() const { return !url.empty() && !user.empty() && !password.empty() && !baseDir.empty() && !store.empty(); }
};
const DavServer& davServer();
void runFromPanel(Driver& d, const std::string& what);
void chooseDavTarget(Driver& d);
void checkRunFinished(Driver& d, const std::string& check);

// The scenarios, one file per group; main (driver.cpp) picks one by name.
// driver_first.cpp: the first start and the restart.
void firstScenario(Driver& d);
void restartScenario(Driver& d);
// driver_sync.cpp: the sync panel and runs to WebDAV and the own service.
void syncScenario(Driver& d);
// driver_services.cpp: native dialogs, the clipboard, file dialogs, updates.
void servicesScenario(Driver& d);
void filesScenario(Driver& d);
void updatesScenario(Driver& d);
// driver_signin.cpp: sign-in and drive authorisation through the browser.
void signinScenario(Driver& d);
// driver_journeys.cpp: journeys across restarts as an unprivileged user.
void journeyEditScenario(Driver& d);
void journeyEditRestartScenario(Driver& d);
void journeyContextMenuScenario(Driver& d);
void journeyAccountScenario(Driver& d);
void journeyAccountRestartScenario(Driver& d);
void journeySecondDeviceScenario(Driver& d);
void journeySecureScenario(Driver& d);
void journeySecureDeniedScenario(Driver& d);
// driver_features.cpp: pinning, the dashboard, the search, the Chinese
// window, and a secure page's file with polkit's yes and no.
void featuresScenario(Driver& d);
void featuresChineseScenario(Driver& d);
void featuresSecureScenario(Driver& d);
void featuresSecureDeniedScenario(Driver& d);

}  // namespace vellari::e2e
