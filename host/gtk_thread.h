// Running work on the GTK main thread, which owns every widget. The library
// calls the platform services from its own loop; they hop here first.
#pragma once

#include <functional>

namespace vellari::host {

// Runs `fn` on the GTK main thread: at once when the caller is on it,
// otherwise as soon as the main loop gets to it.
void runOnGtk(std::function<void()> fn);

// Like runOnGtk, but always queued (never runs inside the caller's frame).
void postToGtk(std::function<void()> fn);

}  // namespace vellari::host
