// The end-to-end driver: the real host and library with a scripted user in
// front of them. It plays one scenario against the web application's own
// controls, prints one "CHECK <name> ok|FAIL <detail>" line per check, saves
// screenshots and exits 0 only when every check passed.
//
//   vellari_e2e_driver first|restart|sync|services|signin|files|updates|journey-...|features... <output-dir>
//   vellari_e2e_driver open <address>   (a second launch that hands over an address)
//
// The caller provides the temporary home (HOME, XDG_*), BROWSER and a display.
// This file holds the steps and looks that the scenarios share and main; the
// scenarios themselves are in driver_<group>.cpp, one file per group.
#include "apis/config/config.h"
#include "driver.h"
#include "host_app.h"
#include "platform_gtk.h"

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

// A one-page HTTP server on 127.0.0.1 for the probe frame; it lives as long
// as the driver process.
std::string startProbeServer(const char* page) {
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

// The remote configuration comes from the test's web service, not from the
// network.
void useTestConfiguration() {
  if (const char* url = std::getenv("VELLARI_E2E_CONFIG_URL"); url && *url) {
    vellari::setAppConfigUrlForTests(std::string(url));
  }
}

// ---- native widgets: dialogs, file dialogs, toasts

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

// ---- steps of several scenarios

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
