/*
 * Hosts the library inside a GTK application: the first activation builds the window, fills
 * platform_ with services, registers the actions, then loads the library and hands it platform_.
 * Control arrives through GApplication signals: "activate" and "open" both lead to that one-time
 * setup, later ones bring the window back or pass on sign-in addresses, and "shutdown" stops the
 * library. Quitting goes through the web view first, so that it can save. The services must be in
 * platform_ before the library starts, and the HostApp must outlive run(), because the handlers
 * hold a plain pointer to it.
 */
#include "host_app.h"

#include "menu_model.h"
#include "platform_gtk.h"

#include <adwaita.h>
#include <dlfcn.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <cstdio>
#include <filesystem>

namespace vellari::host {

namespace {

// Builds the GMenu depth first and returns a reference the caller must drop. An item with a
// submenu becomes a holder and its own action is not used.
GMenu* toGMenu(const Menu& menu) {
  GMenu* out = g_menu_new();
  for (const auto& item : menu) {
    if (item.submenu) {
      GMenu* sub = toGMenu(*item.submenu);
      g_menu_append_submenu(out, item.title.c_str(), G_MENU_MODEL(sub));
      // The parent menu took its own reference, so the one from the recursive call is given back
      // here.
      g_object_unref(sub);
    } else {
      g_menu_append(out, item.title.c_str(), item.action.empty() ? nullptr : item.action.c_str());
    }
  }
  return out;
}

// A GMenu built by toGMenu carries no accelerators, so they are registered with the application in
// a second walk over the same tree. Items without an action or an accelerator are passed over.
void collectAccels(const Menu& menu, GtkApplication* app) {
  for (const auto& item : menu) {
    if (item.submenu) collectAccels(*item.submenu, app);
    if (!item.action.empty() && !item.accel.empty()) {
      const char* accels[] = {item.accel.c_str(), nullptr};
      gtk_application_set_accels_for_action(app, item.action.c_str(), accels);
    }
  }
}

// The link names the running executable whatever the working directory or argv[0] is. The
// error_code overload keeps a failed read from throwing; the result is then empty.
std::string programDir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : exe.parent_path().string();
}

using MainFn = int (*)(platform::Platform*);
using ShutdownFn = void (*)();

}  // namespace

HostApp::HostApp(HostOptions options) : options_(std::move(options)) {
  displayName_ = displayNameFrom(hostInfoDictionary());
  // Before any thread starts: the device's locale as the session set it
  // (the app's own language changes LANGUAGE later), and LANGUAGE present.
  HostSystemInfo().localeName();
  keepLanguageVariable();
  // Opening addresses: the sign-in callbacks of the app's own schemes reach
  // the running instance as "open" (a second launch forwards them).
  app_ = adw_application_new(options_.applicationId.c_str(), G_APPLICATION_HANDLES_OPEN);
  // The unary plus turns a captureless lambda into the plain function pointer G_CALLBACK can cast;
  // the host travels as user data.
  g_signal_connect(app_, "activate", G_CALLBACK(+[](GApplication*, gpointer self) {
                     static_cast<HostApp*>(self)->handleActivate();
                   }),
                   this);
  g_signal_connect(app_, "open", G_CALLBACK(+[](GApplication*, GFile** files, gint count, gchar*, gpointer self) {
                     static_cast<HostApp*>(self)->handleOpen(files, count);
                   }),
                   this);
  g_signal_connect(app_, "shutdown", G_CALLBACK(+[](GApplication*, gpointer self) {
                     static_cast<HostApp*>(self)->handleShutdown();
                   }),
                   this);
}

HostApp::~HostApp() {
  webView_.reset();
  windowManager_.reset();
  if (app_) g_object_unref(app_);
}

// Both signals go through quit(), so a terminated program still saves first. They arrive as main
// loop sources rather than in a raw signal handler, which is why calling GTK from onSignal works.
int HostApp::run(int argc, char** argv) {
  auto onSignal = +[](gpointer self) -> gboolean {
    static_cast<HostApp*>(self)->quit();
    // Keeping the source lets a second signal reach quit() again and end the program at once; it
    // also leaves the source in place for g_source_remove below.
    return G_SOURCE_CONTINUE;
  };
  guint term = g_unix_signal_add(SIGTERM, onSignal, this);
  guint intr = g_unix_signal_add(SIGINT, onSignal, this);
  int rc = g_application_run(G_APPLICATION(app_), argc, argv);
  g_source_remove(term);
  g_source_remove(intr);
  // Quitting through g_application_quit makes GLib's own status 0, so a failed library start is
  // reported through exitStatus_.
  return rc != 0 ? rc : exitStatus_;
}

// Without a view, as when a signal comes before the first activation, there is nothing to save and
// the application quits directly.
void HostApp::quit() {
  // A second request (the session insisting, a second Ctrl+Q) ends at once.
  if (quitting_ || !webView_) {
    g_application_quit(G_APPLICATION(app_));
    return;
  }
  // Set before the save is requested, so that the "hide" handler does not ask for another one and
  // the next quit() takes the short way.
  quitting_ = true;
  webView_->savePendingEdits(GtkWebView::kSaveGraceMs, [this] { g_application_quit(G_APPLICATION(app_)); });
}

// The order matters: window actions need window_, and the library receives pointers to services
// that buildWindow creates.
void HostApp::handleActivate() {
  if (activated_) {
    // A second launch or a desktop activation: bring the window back.
    windowManager_->reopen();
    return;
  }
  activated_ = true;
  // The process outlives its window: closing only hides it.
  g_application_hold(G_APPLICATION(app_));
  buildWindow();
  installActions();
  if (!startLibrary()) {
    exitStatus_ = 1;
    quit();
    return;
  }
  if (options_.onStarted) options_.onStarted();
}

void HostApp::handleOpen(GFile** files, int count) {
  // A launch with an address emits "open" instead of "activate", so the window and services may
  // not exist yet.
  if (!activated_) handleActivate();
  for (int i = 0; i < count; ++i) {
    char* uri = g_file_get_uri(files[i]);
    if (!uri) continue;
    bool taken = webAuth_ && webAuth_->deliver(uri);
    if (!taken) std::fprintf(stderr, "vellari: no sign-in is waiting for this address\n");
    g_free(uri);
  }
}

void HostApp::buildWindow() {
  window_ = GTK_WINDOW(gtk_application_window_new(GTK_APPLICATION(app_)));
  gtk_window_set_title(window_, displayName_.c_str());
  gtk_window_set_icon_name(window_, "com.brightquarry.pembrik");
  gtk_window_set_decorated(window_, FALSE);
  gtk_window_set_default_size(window_, 1000, 740);
  // The menu bar is not drawn in the window; the accelerators set by collectAccels work without
  // it.
  gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(window_), FALSE);
  g_signal_connect(window_, "close-request", G_CALLBACK(+[](GtkWindow* w, gpointer) -> gboolean {
                     gtk_widget_set_visible(GTK_WIDGET(w), FALSE);
                     // TRUE stops GTK's default handler, which would destroy the window and leave
                     // window_ and view_ dangling.
                     return TRUE;
                   }),
                   nullptr);
  // However the window goes away (closed, hidden, the library's hide), what
  // was typed is saved now rather than after the editor's pause.
  g_signal_connect(window_, "hide", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     auto* h = static_cast<HostApp*>(self);
                     if (h->webView_ && !h->quitting_) h->webView_->savePendingEdits(GtkWebView::kSaveGraceMs, [] {});
                   }),
                   this);

  // An ephemeral session keeps cookies and site data in memory only, so they are gone when the
  // process ends.
  WebKitNetworkSession* session = webkit_network_session_new_ephemeral();
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  // Both objects are construct-only properties of the view and cannot be set later. The view takes
  // its own references, so the local ones are dropped right after.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "network-session", session,
                                       "user-content-manager", ucm, nullptr));
  g_object_unref(session);
  g_object_unref(ucm);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  gtk_widget_set_hexpand(GTK_WIDGET(view_), TRUE);
  gtk_widget_set_vexpand(GTK_WIDGET(view_), TRUE);

  AdwToastOverlay* overlay = ADW_TOAST_OVERLAY(adw_toast_overlay_new());
  adw_toast_overlay_set_child(overlay, GTK_WIDGET(view_));
  gtk_window_set_child(window_, GTK_WIDGET(overlay));

  language_ = std::make_shared<GtkHostLanguage>();
  // Set before the library starts, since its first setLanguage call already leads to a menu
  // rebuild on the GTK thread.
  language_->onChanged = [this] { installMenu(); };
  platform_.hostLanguage = language_;
  // The concrete pointers are kept beside the platform_ ones because the host calls methods
  // outside the platform interfaces, such as reopen(), savePendingEdits() and deliver().
  windowManager_ = std::make_shared<GtkWindowManager>(window_);
  webView_ = std::make_shared<GtkWebView>(view_);
  platform_.windowManager = windowManager_;
  platform_.webView = webView_;
  platform_.dialogs = std::make_shared<GtkDialogs>(window_, overlay, language_);
  platform_.filePicker = std::make_shared<GtkFilePicker>(window_, language_);
  platform_.clipboard = std::make_shared<GdkClipboardService>();
  platform_.deviceAuth = std::make_shared<PolkitDeviceAuthenticator>();
  // Must be created before the sign-in and the updater below, which receive this same opener.
  platform_.urlOpener = std::make_shared<GioUrlOpener>();
  webAuth_ = std::make_shared<GioWebAuthSheet>(platform_.urlOpener);
  platform_.webAuth = webAuth_;
  platform_.updater = std::make_shared<GioUpdater>(window_, platform_.urlOpener, language_);
  platform_.systemInfo = std::make_shared<HostSystemInfo>();
  platform_.appInfo = std::make_shared<HostAppInfo>();
  platform_.cloudSdk = std::make_shared<NoopCloudSdk>();
}

// Runs once at setup and again after each language change. The name is filled in before the
// conversion, as the GMenu gets copies of the titles. Registering the accelerators again replaces
// each action's list rather than adding to it.
void HostApp::installMenu() {
  Menu menu = buildMainMenu(textsOf(language_));
  replaceAppNamePlaceholder(&menu, displayName_);
  GMenu* model = toGMenu(menu);
  gtk_application_set_menubar(GTK_APPLICATION(app_), G_MENU_MODEL(model));
  g_object_unref(model);
  collectAccels(menu, GTK_APPLICATION(app_));
}

void HostApp::installActions() {
  installMenu();

  // The entries capture nothing, so they fit plain function pointers and the tables can be static;
  // the host is passed in at each call.
  struct Entry {
    const char* name;
    void (*fn)(HostApp*);
  };
  static const Entry appActions[] = {
      {"quit", [](HostApp* h) { h->quit(); }},
      {"hide", [](HostApp* h) { gtk_widget_set_visible(GTK_WIDGET(h->window_), FALSE); }},
      {"about",
       [](HostApp* h) {
         GtkWidget* about = adw_about_window_new();
         adw_about_window_set_application_name(ADW_ABOUT_WINDOW(about), h->displayName_.c_str());
         adw_about_window_set_application_icon(ADW_ABOUT_WINDOW(about), "com.brightquarry.pembrik");
         adw_about_window_set_version(ADW_ABOUT_WINDOW(about),
                                      hostInfoDictionary().at("CFBundleShortVersionString").c_str());
         gtk_window_set_transient_for(GTK_WINDOW(about), h->window_);
         gtk_window_present(GTK_WINDOW(about));
       }},
      {"help", [](HostApp* h) { g_action_group_activate_action(G_ACTION_GROUP(h->app_), "about", nullptr); }},
  };
  static const Entry winActions[] = {
      {"minimize", [](HostApp* h) { gtk_window_minimize(h->window_); }},
      {"zoom",
       [](HostApp* h) {
         if (gtk_window_is_maximized(h->window_)) {
           gtk_window_unmaximize(h->window_);
         } else {
           gtk_window_maximize(h->window_);
         }
       }},
      {"close", [](HostApp* h) { gtk_widget_set_visible(GTK_WIDGET(h->window_), FALSE); }},
      {"undo", [](HostApp* h) { webkit_web_view_execute_editing_command(h->view_, WEBKIT_EDITING_COMMAND_UNDO); }},
      {"redo", [](HostApp* h) { webkit_web_view_execute_editing_command(h->view_, WEBKIT_EDITING_COMMAND_REDO); }},
      {"cut", [](HostApp* h) { webkit_web_view_execute_editing_command(h->view_, WEBKIT_EDITING_COMMAND_CUT); }},
      {"copy", [](HostApp* h) { webkit_web_view_execute_editing_command(h->view_, WEBKIT_EDITING_COMMAND_COPY); }},
      {"paste", [](HostApp* h) { webkit_web_view_execute_editing_command(h->view_, WEBKIT_EDITING_COMMAND_PASTE); }},
      {"select-all",
       [](HostApp* h) { webkit_web_view_execute_editing_command(h->view_, WEBKIT_EDITING_COMMAND_SELECT_ALL); }},
  };
  auto add = [this](GActionMap* map, const Entry& e) {
    GSimpleAction* a = g_simple_action_new(e.name, nullptr);
    auto* fn = e.fn;
    using Pair = std::pair<HostApp*, void (*)(HostApp*)>;
    auto onActivate = +[](GSimpleAction*, GVariant*, gpointer data) {
      auto* pair = static_cast<Pair*>(data);
      pair->second(pair->first);
    };
    // The heap pair carries host and function to the handler. GLib calls the deleter when the
    // connection goes away with its action, so nobody else may free it.
    g_signal_connect_data(a, "activate", G_CALLBACK(onActivate),
                          new Pair(this, fn),
                          [](gpointer data, GClosure*) { delete static_cast<Pair*>(data); },
                          GConnectFlags(0));
    g_action_map_add_action(map, G_ACTION(a));
    g_object_unref(a);
  };
  // Names are registered bare; the map supplies the prefix. The menu's "app.quit" finds "quit" on
  // the application, and "win.zoom" finds "zoom" on the window.
  for (const auto& e : appActions) add(G_ACTION_MAP(app_), e);
  for (const auto& e : winActions) add(G_ACTION_MAP(window_), e);
}

bool HostApp::startLibrary() {
  std::string path = options_.libraryPath;
  // A name with a slash is used as given. For a program in /opt/demo/bin, "libApp.so" becomes
  // /opt/demo/bin/libApp.so if that exists; otherwise the bare name goes to dlopen, which searches
  // the system's library paths.
  if (path.find('/') == std::string::npos) {
    std::string beside = programDir() + "/" + path;
    if (std::filesystem::exists(beside)) path = beside;
  }
  // RTLD_NOW makes unresolved symbols fail here, where it can be reported, instead of at some
  // later call. RTLD_LOCAL keeps the library's symbols from resolving those of libraries loaded
  // afterwards.
  library_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library_) {
    std::fprintf(stderr, "vellari: cannot load %s: %s\n", path.c_str(), dlerror());
    return false;
  }
  auto appMain = reinterpret_cast<MainFn>(dlsym(library_, "vellari_app_main"));
  shutdown_ = reinterpret_cast<ShutdownFn>(dlsym(library_, "vellari_app_shutdown"));
  if (!appMain || !shutdown_) {
    std::fprintf(stderr, "vellari: %s has no entry routine\n", path.c_str());
    // Cleared so that handleShutdown does not stop a library whose entry routine never ran.
    shutdown_ = nullptr;
    return false;
  }
  // The library gets the address of a member, so platform_ must stay in place while it runs. On a
  // nonzero result shutdown_ stays set and is still called at shutdown.
  if (appMain(&platform_) != 0) {
    std::fprintf(stderr, "vellari: the app failed to start\n");
    return false;
  }
  return true;
}

void HostApp::handleShutdown() {
  // The library's loop stops before the widgets it talks to go away. The
  // library stays loaded: its threads and singletons may still refer to it.
  if (shutdown_) shutdown_();
  shutdown_ = nullptr;
}

}  // namespace vellari::host
