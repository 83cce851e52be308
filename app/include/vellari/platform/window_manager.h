// The main window: visibility, size, dragging and focus events.
#pragma once

#include "vellari/platform/completion.h"

namespace vellari::platform {

struct Size {
  double width = 0;
  double height = 0;
  bool operator==(const Size&) const = default;
};

// Options applied once the window is ready to be shown.
struct WindowOptions {
  Size size{1000, 740};
  Size minimumSize{1000, 740};
  bool center = false;
  bool transparentBackground = true;
  bool skipTaskbar = false;
  bool titleBarHidden = true;
  bool windowButtonsVisible = false;
};

// Receives window events; all methods are optional.
class WindowListener {
 public:
  virtual ~WindowListener() = default;
  virtual void onWindowResize() {}
  virtual void onWindowFocus() {}
  virtual void onWindowBlur() {}
  virtual void onWindowClose() {}
  virtual void onWindowMaximize() {}
  virtual void onWindowUnmaximize() {}
};

// Implemented by the host; methods may be called from any thread and do their
// work on the platform's own thread. A method that cannot act on a window
// that is gone is not an error: it does nothing.
class WindowManager {
 public:
  virtual ~WindowManager() = default;
  WindowManager() = default;
  WindowManager(const WindowManager&) = delete;
  WindowManager& operator=(const WindowManager&) = delete;

  // Prepares the window manager; called once at start-up before any other call.
  virtual void ensureInitialized(VoidCompletion done) = 0;
  // Waits until the window can be shown, applies `options`, then calls `ready`.
  virtual void waitUntilReadyToShow(const WindowOptions& options, VoidCompletion ready) = 0;
  virtual void show() = 0;
  virtual void hide() = 0;
  virtual void focus() = 0;
  virtual void minimize() = 0;
  virtual void maximize() = 0;
  virtual void unmaximize() = 0;
  virtual void close() = 0;
  virtual void setFullScreen(bool on) = 0;
  virtual bool isMaximized() = 0;
  virtual bool isMinimized() = 0;
  virtual bool isVisible() = 0;
  virtual bool isFocused() = 0;
  virtual bool isFullScreen() = 0;
  // Starts moving the window with the pointer (a drag of the page's title area).
  virtual void startDragging() = 0;
  virtual void setMovable(bool movable) = 0;
  virtual Size getSize() = 0;
  virtual void setSize(Size size) = 0;
  virtual void setMinimumSize(Size size) = 0;
  // `listener` must outlive its registration.
  virtual void addListener(WindowListener* listener) = 0;
  virtual void removeListener(WindowListener* listener) = 0;
};

}  // namespace vellari::platform
