/*
 * Passes a heap copy of the callable to GLib's default main context, which frees it through
 * destroyFn. Returning G_SOURCE_REMOVE makes it run once.
 */
#include "gtk_thread.h"

#include <glib.h>

namespace vellari::host {

namespace {

gboolean runOnce(gpointer data) {
  auto* fn = static_cast<std::function<void()>*>(data);
  (*fn)();
  return G_SOURCE_REMOVE;
}

void destroyFn(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void runOnGtk(std::function<void()> fn) {
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, runOnce,
                             new std::function<void()>(std::move(fn)), destroyFn);
}

void postToGtk(std::function<void()> fn) {
  GSource* source = g_idle_source_new();
  // Idle sources start at a lower priority; this matches runOnGtk.
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, runOnce, new std::function<void()>(std::move(fn)), destroyFn);
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

}  // namespace vellari::host
