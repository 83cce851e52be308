// appRefreshTickProvider: one integer, 0 at start, that the app services
// group bumps for "reloadApp" and "changeLocale". The root view rebuilds
// everything below it (home page, web view) whenever it changes.
#pragma once

#include <functional>
#include <map>

namespace vellari {

// An observable integer of the root scope. Used on the app loop only.
class AppRefreshTick {
 public:
  using Listener = std::function<void(int value)>;

  int value() const { return value_; }
  // Adds 1 and tells every listener, in the order they subscribed.
  void increment();
  void set(int value);
  // Returns an id for `unsubscribe`.
  int subscribe(Listener listener);
  void unsubscribe(int id);

 private:
  int value_ = 0;
  int nextId_ = 1;
  std::map<int, Listener> listeners_;
};

// The holder of the root scope, created on first use.
AppRefreshTick& appRefreshTickProvider();

}  // namespace vellari
