/*
 * Owns the page's web view from construction, through build(), to its disposal in the destructor.
 */
#include "pages/home/home.h"

namespace vellari {

DesktopHomePage::DesktopHomePage(WebviewEnvironment env)
    : webview_(std::make_shared<Webview>("/", "webview", std::move(env))) {}

DesktopHomePage::~DesktopHomePage() { webview_->dispose(); }

Task<void> DesktopHomePage::build() {
  // The copy lives in the coroutine frame and keeps the web view object alive if the page is
  // destroyed while the build is suspended.
  auto webview = webview_;
  co_await webview->build();
}

}  // namespace vellari
