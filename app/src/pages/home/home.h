// The home page: the one web view of the app, on a white background, built
// with the start path "/" and the name "webview".
#pragma once

#include "components/webview/webview.h"

#include <memory>

namespace vellari {

class DesktopHomePage {
 public:
  explicit DesktopHomePage(WebviewEnvironment env);
  ~DesktopHomePage();
  DesktopHomePage(const DesktopHomePage&) = delete;
  DesktopHomePage& operator=(const DesktopHomePage&) = delete;

  // Builds the page's web view; fails when its start address fails (the
  // area then stays empty).
  Task<void> build();
  // A focus change redraws the page; nothing of its state changes.
  void onWindowFocus() {}

  const std::shared_ptr<Webview>& webview() const { return webview_; }

 private:
  std::shared_ptr<Webview> webview_;
};

}  // namespace vellari
