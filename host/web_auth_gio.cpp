// The web-authentication sheet of the desktop: the user's browser, and the
// app's callback schemes handed back through the single running instance.
#include "gtk_thread.h"
#include "platform_gtk.h"
#include "web_auth_broker.h"

#include <glib.h>

#include <memory>

namespace vellari::host {

namespace {

// A one-shot GLib timer on the GTK main loop.
struct GlibTimer {
  // Zero while no GLib source is armed; read and written on the GTK thread only.
  guint source = 0;
  std::function<void()> fn;
};

std::function<void()> scheduleOnGtk(std::chrono::seconds delay, std::function<void()> fn) {
  auto timer = std::make_shared<GlibTimer>();
  timer->fn = std::move(fn);
  // GLib passes a plain pointer, so a shared_ptr is boxed for it. Once armed, the source owns the
  // box and its destroy function deletes it.
  auto* held = new std::shared_ptr<GlibTimer>(timer);
  runOnGtk([held, delay] {
    auto& t = **held;
    if (!t.fn) {  // cancelled before it was armed
      delete held;
      return;
    }
    t.source = g_timeout_add_seconds_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()),
        +[](gpointer data) -> gboolean {
          auto& timer = **static_cast<std::shared_ptr<GlibTimer>*>(data);
          // Cleared before `fn` runs, because a time-out cancels its own timer through
          // WebAuthBroker::fail and must not remove a source that is already ending.
          timer.source = 0;
          auto fn = std::move(timer.fn);
          timer.fn = nullptr;
          if (fn) fn();
          return G_SOURCE_REMOVE;
        },
        held, +[](gpointer data) { delete static_cast<std::shared_ptr<GlibTimer>*>(data); });
  });
  return [timer] {
    // Cancelling hops to the GTK thread too. If it runs before arming, the empty `fn` stops the
    // timer from being armed.
    runOnGtk([timer] {
      timer->fn = nullptr;
      if (timer->source) {
        g_source_remove(timer->source);
        timer->source = 0;
      }
    });
  };
}

}  // namespace

GioWebAuthSheet::GioWebAuthSheet(std::shared_ptr<platform::UrlOpener> opener) : opener_(std::move(opener)) {
  broker_ = std::make_unique<WebAuthBroker>(
      [opener = opener_](const std::string& url, std::function<void(bool)> done) {
        // An exception and a plain false both reach the broker as "not opened".
        opener->open(url, [done](std::exception_ptr error, bool opened) { done(!error && opened); });
      },
      scheduleOnGtk);
}

GioWebAuthSheet::~GioWebAuthSheet() = default;

void GioWebAuthSheet::authenticate(const std::string& url, const std::string& callbackScheme,
                                   platform::Completion<std::string> done) {
  runOnGtk([this, url, callbackScheme, done] { broker_->start(url, callbackScheme, done); });
}

// Runs directly on the caller's thread; the broker's own lock guards the sessions.
bool GioWebAuthSheet::deliver(const std::string& callbackUrl) { return broker_->deliver(callbackUrl); }

}  // namespace vellari::host
