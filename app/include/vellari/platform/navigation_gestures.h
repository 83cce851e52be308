// An optional capability of the embedded web view: the back/forward swipe
// navigation gesture. A host whose web view offers it implements this
// interface on the same object as its WebView.
#pragma once

namespace vellari::platform {

class NavigationGestures {
 public:
  virtual ~NavigationGestures() = default;
  NavigationGestures() = default;
  NavigationGestures(const NavigationGestures&) = delete;
  NavigationGestures& operator=(const NavigationGestures&) = delete;

  // Turns the gesture on or off and changes no other setting of the view.
  virtual void setBackForwardNavigationGestures(bool enabled) = 0;
};

}  // namespace vellari::platform
