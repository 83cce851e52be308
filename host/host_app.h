// The vellari program: a single-instance GTK application with one main
// window around a WebKitGTK view. It loads libApp.so and runs its entry
// routine with the platform services of this host.
#pragma once

#include "vellari/platform/platform.h"

#include <functional>
#include <memory>
#include <string>

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _AdwApplication AdwApplication;
typedef struct _GFile GFile;

namespace vellari::host {

class GtkWindowManager;
class GtkWebView;
class GioWebAuthSheet;
class GtkHostLanguage;

struct HostOptions {
  // The library to load (a bare name is searched beside the program first).
  std::string libraryPath = "libApp.so";
  std::string applicationId = "com.brightquarry.pembrik";
  // Runs on the GTK thread once the window exists and the library was started.
  std::function<void()> onStarted;
};

class HostApp {
 public:
  explicit HostApp(HostOptions options);
  ~HostApp();
  HostApp(const HostApp&) = delete;
  HostApp& operator=(const HostApp&) = delete;

  // Runs the application until it quits; returns the exit status.
  int run(int argc, char** argv);
  // Quits once the web application saved what is pending (at most a few
  // seconds); a second call quits at once.
  void quit();

  GtkWindow* window() const { return window_; }
  WebKitWebView* view() const { return view_; }
  GtkWindowManager& windowManager() const { return *windowManager_; }
  GtkWebView& webView() const { return *webView_; }
  const std::string& displayName() const { return displayName_; }
  GtkHostLanguage& language() const { return *language_; }

  // GTK signal plumbing.
  void handleActivate();
  void handleShutdown();
  // Addresses handed to the application (sign-in callbacks).
  void handleOpen(GFile** files, int count);

 private:
  void buildWindow();
  void installActions();
  // The menu bar in the app's current language.
  void installMenu();
  bool startLibrary();

  HostOptions options_;
  AdwApplication* app_ = nullptr;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::shared_ptr<GtkWindowManager> windowManager_;
  std::shared_ptr<GtkWebView> webView_;
  std::shared_ptr<GioWebAuthSheet> webAuth_;
  std::shared_ptr<GtkHostLanguage> language_;
  platform::Platform platform_;
  std::string displayName_;
  void* library_ = nullptr;
  void (*shutdown_)() = nullptr;
  bool activated_ = false;
  bool quitting_ = false;
  int exitStatus_ = 0;
};

}  // namespace vellari::host
