/*
 * Holds a process-wide integer and calls its subscribers when the value really changes; setting
 * the same value again is silent.
 */
#include "providers/app_refresh_provider.h"

#include <vector>

namespace vellari {

void AppRefreshTick::increment() { set(value_ + 1); }

void AppRefreshTick::set(int value) {
  if (value == value_) return;
  value_ = value;
  // A listener may unsubscribe (or subscribe) while we notify.
  std::vector<int> ids;
  for (const auto& [id, _] : listeners_) ids.push_back(id);
  for (int id : ids) {
    auto it = listeners_.find(id);
    if (it != listeners_.end()) {
      // Called through a copy, because a listener that unsubscribes itself erases the stored
      // function while it is still running.
      auto fn = it->second;
      fn(value_);
    }
  }
}

int AppRefreshTick::subscribe(Listener listener) {
  int id = nextId_++;
  listeners_.emplace(id, std::move(listener));
  return id;
}

void AppRefreshTick::unsubscribe(int id) { listeners_.erase(id); }

AppRefreshTick& appRefreshTickProvider() {
  static AppRefreshTick* tick = new AppRefreshTick();
  return *tick;
}

}  // namespace vellari
