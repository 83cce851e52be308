/*
 * Controls one GTK window for the app and keeps a copy of its state. Requests are passed to GTK
 * through runOnGtk; GTK's signals come back through the callbacks to the handle methods, which
 * update the copy under mu_ and then tell the listeners with the lock released. The getters read
 * that copy and never ask GTK, so after a request such as maximize() they show the old state until
 * GTK reports the change.
 */
#include "gtk_thread.h"
#include "platform_gtk.h"

#include <gtk/gtk.h>

#include <algorithm>

namespace vellari::host {

namespace {

void onLayout(GdkSurface*, int width, int height, gpointer self) {
  static_cast<GtkWindowManager*>(self)->handleSurfaceLayout(width, height);
}
void onActive(GObject*, GParamSpec*, gpointer self) {
  static_cast<GtkWindowManager*>(self)->handleActiveChanged();
}
void onState(GObject*, GParamSpec*, gpointer self) {
  static_cast<GtkWindowManager*>(self)->handleStateChanged();
}
void onRealize(GtkWidget*, gpointer self) { static_cast<GtkWindowManager*>(self)->handleRealize(); }

}  // namespace

GtkWindowManager::GtkWindowManager(GtkWindow* window) : window_(window) {
  g_object_ref(window_);
  g_signal_connect(window_, "notify::is-active", G_CALLBACK(onActive), this);
  g_signal_connect(window_, "notify::maximized", G_CALLBACK(onState), this);
  g_signal_connect(window_, "notify::fullscreened", G_CALLBACK(onState), this);
  g_signal_connect(window_, "notify::visible", G_CALLBACK(onState), this);
  g_signal_connect(window_, "realize", G_CALLBACK(onRealize), this);
  // A window that is already realized will not send the signal again, so its surface is hooked
  // here.
  if (gtk_widget_get_realized(GTK_WIDGET(window_))) handleRealize();
}

GtkWindowManager::~GtkWindowManager() {
  g_signal_handlers_disconnect_by_data(window_, this);
  // The surface is a separate object with its own connections, and it exists only while the window
  // is realized.
  if (auto* surface = gtk_native_get_surface(GTK_NATIVE(window_))) {
    g_signal_handlers_disconnect_by_data(surface, this);
  }
  g_object_unref(window_);
}

// Calls the listeners on a copy of the list, without mu_, so that a listener can use the getters
// or add and remove listeners from inside its callback. Such changes count from the next event on.
template <class Fn>
void GtkWindowManager::notify(Fn fn) {
  std::vector<platform::WindowListener*> copy;
  {
    std::lock_guard l(mu_);
    copy = listeners_;
  }
  for (auto* listener : copy) fn(listener);
}

// Layout and state belong to the surface, which does not exist before the window is realized.
// surfaceHooked_ keeps a second call from connecting the signals twice.
void GtkWindowManager::handleRealize() {
  if (surfaceHooked_) return;
  if (auto* surface = gtk_native_get_surface(GTK_NATIVE(window_))) {
    g_signal_connect(surface, "layout", G_CALLBACK(onLayout), this);
    g_signal_connect(surface, "notify::state", G_CALLBACK(onState), this);
    surfaceHooked_ = true;
  }
}

// A layout can come without a new size, so listeners are told only when the size differs from the
// stored one. A layout equal to the size set in waitUntilReadyToShow is therefore silent.
void GtkWindowManager::handleSurfaceLayout(int width, int height) {
  bool changed;
  {
    std::lock_guard l(mu_);
    platform::Size s{double(width), double(height)};
    changed = !(s == size_);
    size_ = s;
  }
  if (changed) notify([](platform::WindowListener* l) { l->onWindowResize(); });
}

void GtkWindowManager::handleActiveChanged() {
  bool active = gtk_window_is_active(window_);
  {
    std::lock_guard l(mu_);
    // Listeners hear of a focus change once, even if GTK repeats the notification.
    if (focused_ == active) return;
    focused_ = active;
  }
  if (active) {
    notify([](platform::WindowListener* l) { l->onWindowFocus(); });
  } else {
    notify([](platform::WindowListener* l) { l->onWindowBlur(); });
  }
}

// Serves the maximized, fullscreened and visible properties as well as the surface state. It reads
// them all afresh each time, so it does not matter which one changed, but only a change of
// maximized is announced.
void GtkWindowManager::handleStateChanged() {
  bool maximized = gtk_window_is_maximized(window_);
  bool fullscreen = gtk_window_is_fullscreen(window_);
  bool visible = gtk_widget_get_visible(GTK_WIDGET(window_));
  bool minimized = false;
  // GtkWindow has no property for being minimized, so the state is read from the toplevel surface.
  // Without a surface the window counts as not minimized.
  if (auto* surface = gtk_native_get_surface(GTK_NATIVE(window_)); surface && GDK_IS_TOPLEVEL(surface)) {
    minimized = (gdk_toplevel_get_state(GDK_TOPLEVEL(surface)) & GDK_TOPLEVEL_STATE_MINIMIZED) != 0;
  }
  bool maxChanged;
  {
    std::lock_guard l(mu_);
    maxChanged = maximized_ != maximized;
    maximized_ = maximized;
    fullscreen_ = fullscreen;
    visible_ = visible;
    minimized_ = minimized;
  }
  if (maxChanged) {
    if (maximized) {
      notify([](platform::WindowListener* l) { l->onWindowMaximize(); });
    } else {
      notify([](platform::WindowListener* l) { l->onWindowUnmaximize(); });
    }
  }
}

// There is nothing to prepare; the completion still goes through runOnGtk like the others.
void GtkWindowManager::ensureInitialized(platform::VoidCompletion done) {
  runOnGtk([done = std::move(done)] { done(nullptr); });
}

void GtkWindowManager::waitUntilReadyToShow(const platform::WindowOptions& options,
                                            platform::VoidCompletion ready) {
  runOnGtk([this, options, ready = std::move(ready)] {
    // The title bar is hidden: the page draws its own and drags the window.
    gtk_window_set_decorated(window_, !options.titleBarHidden);
    gtk_widget_set_size_request(GTK_WIDGET(window_), int(options.minimumSize.width),
                                int(options.minimumSize.height));
    gtk_window_set_default_size(window_, int(options.size.width), int(options.size.height));
    {
      // Gives getSize an answer before the first layout has arrived.
      std::lock_guard l(mu_);
      size_ = options.size;
    }
    // Creates the surface without showing the window. The realize signal runs handleRealize, so
    // the surface signals are connected by the time `ready` is called.
    gtk_widget_realize(GTK_WIDGET(window_));
    ready(nullptr);
  });
}

void GtkWindowManager::show() {
  runOnGtk([this] {
    // Opens the way for reopen(), which does nothing before the first show().
    shownByApp_ = true;
    gtk_window_present(window_);
    {
      std::lock_guard l(mu_);
      visible_ = true;
    }
    // Called after the lock is released, so the hook may use the getters.
    if (onShown) onShown();
  });
}

// Brings the window to the front, but never shows it before the app itself has done so.
void GtkWindowManager::reopen() {
  runOnGtk([this] {
    if (!shownByApp_) return;
    gtk_window_present(window_);
  });
}

void GtkWindowManager::hide() {
  runOnGtk([this] {
    // Comes before the lock, because the change of visibility runs handleStateChanged, which takes
    // mu_ itself.
    gtk_widget_set_visible(GTK_WIDGET(window_), false);
    std::lock_guard l(mu_);
    visible_ = false;
  });
}

void GtkWindowManager::focus() { runOnGtk([this] { gtk_window_present(window_); }); }
void GtkWindowManager::minimize() { runOnGtk([this] { gtk_window_minimize(window_); }); }
void GtkWindowManager::maximize() { runOnGtk([this] { gtk_window_maximize(window_); }); }
void GtkWindowManager::unmaximize() { runOnGtk([this] { gtk_window_unmaximize(window_); }); }
void GtkWindowManager::close() { runOnGtk([this] { gtk_window_close(window_); }); }

void GtkWindowManager::setFullScreen(bool on) {
  runOnGtk([this, on] {
    if (on) {
      gtk_window_fullscreen(window_);
    } else {
      gtk_window_unfullscreen(window_);
    }
  });
}

bool GtkWindowManager::isMaximized() {
  std::lock_guard l(mu_);
  return maximized_;
}
bool GtkWindowManager::isMinimized() {
  std::lock_guard l(mu_);
  return minimized_;
}
bool GtkWindowManager::isVisible() {
  std::lock_guard l(mu_);
  return visible_;
}
bool GtkWindowManager::isFocused() {
  std::lock_guard l(mu_);
  return focused_;
}
bool GtkWindowManager::isFullScreen() {
  std::lock_guard l(mu_);
  return fullscreen_;
}

// Hands the move over to the window manager, which follows the pointer from here on. Without a
// toplevel surface or a pointer device the call does nothing.
void GtkWindowManager::startDragging() {
  runOnGtk([this] {
    auto* surface = gtk_native_get_surface(GTK_NATIVE(window_));
    if (!surface || !GDK_IS_TOPLEVEL(surface)) return;
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(GTK_WIDGET(window_)));
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return;
    double x = 0, y = 0;
    // The move has to start from the pointer's position in surface coordinates, which the caller
    // does not pass.
    gdk_surface_get_device_position(surface, pointer, &x, &y, nullptr);
    gdk_toplevel_begin_move(GDK_TOPLEVEL(surface), pointer, GDK_BUTTON_PRIMARY, x, y,
                            GDK_CURRENT_TIME);
  });
}

void GtkWindowManager::setMovable(bool movable) {
  // GTK windows have no "movable" switch: moving happens only through the
  // window manager's own decorations (hidden here) or startDragging.
  std::lock_guard l(mu_);
  movable_ = movable;
}

platform::Size GtkWindowManager::getSize() {
  std::lock_guard l(mu_);
  return size_;
}

// size_ is left alone, so getSize changes only when the layout for the new size arrives. Fractions
// are cut off: 800.9 asks for 800.
void GtkWindowManager::setSize(platform::Size size) {
  runOnGtk([this, size] { gtk_window_set_default_size(window_, int(size.width), int(size.height)); });
}

void GtkWindowManager::setMinimumSize(platform::Size size) {
  runOnGtk([this, size] {
    gtk_widget_set_size_request(GTK_WIDGET(window_), int(size.width), int(size.height));
  });
}

void GtkWindowManager::addListener(platform::WindowListener* listener) {
  std::lock_guard l(mu_);
  // A listener added twice is stored once, so it gets one call per event and a single
  // removeListener ends it.
  if (std::find(listeners_.begin(), listeners_.end(), listener) == listeners_.end()) {
    listeners_.push_back(listener);
  }
}

void GtkWindowManager::removeListener(platform::WindowListener* listener) {
  std::lock_guard l(mu_);
  listeners_.erase(std::remove(listeners_.begin(), listeners_.end(), listener), listeners_.end());
}

}  // namespace vellari::host
