// The updater of the desktop host: reads the appcast feed with libsoup,
// compares its newest item with the running version and tells the user
// where to download a newer one. It never downloads or runs anything.
#include "gtk_thread.h"
#include "menu_model.h"
#include "platform_gtk.h"

#include <adwaita.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>

#include <thread>
#include <vector>

namespace vellari::host {

namespace {

// Used both for a stalled connection and for an idle one, so a silent server cannot hold the
// worker thread for good.
constexpr guint kFeedTimeoutSeconds = 30;
// 4 × 1,048,576 = 4,194,304 bytes. A feed of exactly this size is still accepted.
constexpr gsize kMaxFeedBytes = 4u << 20;

// The feed's text, or a PlatformError.
std::string fetchFeed(const std::string& url) {
  // Blocks the calling thread until the reply is complete, so it belongs on the worker thread that
  // checkForUpdates starts and not on the GTK thread.
  SoupSession* session = soup_session_new();
  soup_session_set_timeout(session, kFeedTimeoutSeconds);
  soup_session_set_idle_timeout(session, kFeedTimeoutSeconds);
  SoupMessage* msg = soup_message_new("GET", url.c_str());
  // Null when libsoup cannot parse the address. The session is released by hand here because the
  // throw skips the code below.
  if (!msg) {
    g_object_unref(session);
    throw platform::PlatformError("update_feed_invalid", "the update feed address is not valid");
  }
  GError* err = nullptr;
  GBytes* body = soup_session_send_and_read(session, msg, nullptr, &err);
  // Read before the message is released, as the status lives in it.
  const guint status = soup_message_get_status(msg);
  g_object_unref(msg);
  g_object_unref(session);
  // No body means a transport failure such as a refused connection or a time-out. HTTP error
  // replies do have a body and are caught by the status test further down.
  if (!body) {
    std::string text = err ? err->message : "no reply";
    g_clear_error(&err);
    throw platform::PlatformError("update_feed_unreachable", "the update feed could not be read: " + text);
  }
  gsize size = 0;
  const char* data = static_cast<const char*>(g_bytes_get_data(body, &size));
  // The data pointer can be null for an empty reply, and a std::string must not be built from
  // null.
  std::string out(data ? data : "", data ? size : 0);
  g_bytes_unref(body);
  // Without this test the HTML page of a 404 would be parsed as a feed.
  if (status < 200 || status > 299) {
    throw platform::PlatformError("update_feed_unreachable",
                                  "the update feed answered HTTP " + std::to_string(status));
  }
  if (out.size() > kMaxFeedBytes) throw platform::PlatformError("update_feed_invalid", "the update feed is too large");
  return out;
}

// The download page of an offer, for the dialog's response handler.
using DownloadTarget = std::pair<std::shared_ptr<platform::UrlOpener>, std::string>;

// `text` with each placeholder replaced, the replacements not scanned again.
std::string fillUpdatePlaceholders(const std::string& text,
                                   const std::vector<std::pair<std::string, std::string>>& values) {
  // Scans once from left to right. In "{name} is new" the match at 0 appends the name and moves i
  // to 6. A value that itself contains "{version}" stays as it is, and unknown placeholders are
  // copied through. Keys must not be empty, or i would never advance.
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    bool replaced = false;
    for (const auto& [key, value] : values) {
      // compare stops at the end of the text, so a cut-off "{na" there simply does not match.
      if (text.compare(i, key.size(), key) == 0) {
        out += value;
        i += key.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) out += text[i++];
  }
  return out;
}

void presentWithDialog(GtkWindow* parent, std::shared_ptr<platform::UrlOpener> opener,
                       std::shared_ptr<GtkHostLanguage> language, const UpdateOutcome& outcome,
                       std::function<void()> shown) {
  // The check calls this from its worker thread, so everything is captured by copy and the dialog
  // is built on the GTK thread. `parent` is a bare pointer and must still be valid when this runs.
  runOnGtk([parent, opener, language, outcome, shown] {
    const UpdateOffer offer = updateOfferOf(outcome, textsOf(language), displayNameFrom(hostInfoDictionary()));
    auto* d = ADW_MESSAGE_DIALOG(adw_message_dialog_new(parent, offer.heading.c_str(), offer.body.c_str()));
    adw_message_dialog_add_response(d, "later", offer.dismissLabel.c_str());
    // Closing the dialog without choosing a button counts as "later", which the response handler
    // ignores.
    adw_message_dialog_set_close_response(d, "later");
    // An empty label means there is no page to open: the dialog then has only its dismiss button
    // and needs no handler.
    if (!offer.openLabel.empty()) {
      adw_message_dialog_add_response(d, "open", offer.openLabel.c_str());
      adw_message_dialog_set_response_appearance(d, "open", ADW_RESPONSE_SUGGESTED);
      adw_message_dialog_set_default_response(d, "open");
      // Belongs to the signal connection, whose destroy function deletes it when the connection
      // goes away, whichever response was given.
      auto* url = new DownloadTarget(opener, outcome.item.downloadUrl);
      g_signal_connect_data(
          d, "response",
          G_CALLBACK(+[](AdwMessageDialog*, const char* response, gpointer data) {
            auto* target = static_cast<DownloadTarget*>(data);
            // Only the page is opened; the user downloads and installs.
            if (response && std::string(response) == "open" && target->first && isWebAddress(target->second)) {
              // Nobody waits for this result, since the check has already completed by the time a
              // button is pressed.
              target->first->open(target->second, [](std::exception_ptr, bool) {});
            }
          }),
          url,
          [](gpointer data, GClosure*) { delete static_cast<DownloadTarget*>(data); },
          GConnectFlags(0));
    }
    gtk_window_set_modal(GTK_WINDOW(d), TRUE);
    gtk_window_present(GTK_WINDOW(d));
    // Reports that the dialog is up, not that the user has answered. For checkForUpdates this is
    // what completes the check.
    shown();
  });
}

}  // namespace

// Only builds texts and touches no widgets, so it can be called without a display.
UpdateOffer updateOfferOf(const UpdateOutcome& outcome, const platform::HostTexts& texts, const std::string& appName) {
  UpdateOffer offer;
  if (outcome.kind == UpdateOutcome::Kind::available) {
    const auto& item = outcome.item;
    // The short version is the readable one: with shortVersion "2.1" and version "2100" the user
    // sees "2.1". Without a short version the full one is shown.
    std::string version = item.shortVersion.empty() ? item.version : item.shortVersion;
    offer.heading = texts.updateAvailableTitle;
    offer.body = fillUpdatePlaceholders(texts.updateAvailableBody,
                                        {{"{name}", appName}, {"{version}", version}, {"{current}", outcome.currentVersion}});
    // An item without an address is still announced, but openLabel stays empty, which tells the
    // dialog to leave out the open button.
    if (!item.downloadUrl.empty()) {
      offer.body += "\n\n" + texts.updateDownloadFrom + "\n" + item.downloadUrl;
      offer.openLabel = texts.updateOpenPage;
    }
    offer.dismissLabel = texts.updateLater;
  } else {
    offer.heading = texts.upToDateTitle;
    offer.body = fillUpdatePlaceholders(texts.upToDateBody, {{"{name}", appName}, {"{current}", outcome.currentVersion}});
    offer.dismissLabel = texts.dialogOk;
  }
  return offer;
}

// Wraps the GTK dialog in a Presenter and delegates. The other constructor accepts any presenter
// and version, so the checking logic can run without a window.
GioUpdater::GioUpdater(GtkWindow* parent, std::shared_ptr<platform::UrlOpener> opener,
                       std::shared_ptr<GtkHostLanguage> language)
    : GioUpdater(
          [parent, opener, language](const UpdateOutcome& outcome, std::function<void()> shown) {
            presentWithDialog(parent, opener, language, outcome, std::move(shown));
          },
          HostAppInfo().version(), HostAppInfo().buildNumber()) {}

GioUpdater::GioUpdater(Presenter presenter, std::string currentVersion, std::string currentBuild)
    : presenter_(std::move(presenter)), currentVersion_(std::move(currentVersion)), currentBuild_(std::move(currentBuild)) {}

void GioUpdater::setFeedUrl(const std::string& url, platform::VoidCompletion done) {
  // A rejected address leaves the feed set earlier in place.
  if (!isWebAddress(url)) {
    done(std::make_exception_ptr(platform::PlatformError("update_feed_invalid", "the update feed must be an http or https address")));
    return;
  }
  {
    std::lock_guard lock(mu_);
    feedUrl_ = url;
  }
  // Called after the lock is released, so that the completion may call the updater again.
  done(nullptr);
}

void GioUpdater::setScheduledCheckInterval(int seconds, platform::VoidCompletion done) {
  // The desktop host never checks on its own schedule: every check is one
  // the user asked for, so only 0 is meaningful and any value is accepted.
  {
    std::lock_guard lock(mu_);
    intervalSeconds_ = seconds;
  }
  done(nullptr);
}

// The feed address is copied under the lock, so a later setFeedUrl affects the next check and not
// one already running.
void GioUpdater::checkForUpdates(bool inBackground, platform::VoidCompletion done) {
  std::string feed;
  {
    std::lock_guard lock(mu_);
    feed = feedUrl_;
  }
  if (feed.empty()) {
    done(std::make_exception_ptr(platform::PlatformError("update_feed_missing", "no update feed was set")));
    return;
  }
  // The thread is detached and may outlive the updater, so it captures copies and not `this`.
  // Completions for errors and quiet results run on this thread.
  std::thread([feed, inBackground, done, presenter = presenter_, version = currentVersion_, build = currentBuild_] {
    UpdateOutcome outcome;
    outcome.currentVersion = version;
    try {
      auto items = parseAppcast(fetchFeed(feed));
      auto newest = newestUpdate(items, version, build);
      if (newest) {
        outcome.kind = UpdateOutcome::Kind::available;
        outcome.item = *newest;
      }
    } catch (const platform::PlatformError&) {
      // Caught first and passed on unchanged, so the caller sees the code fetchFeed chose, such as
      // "update_feed_unreachable". Other exceptions become "update_feed_invalid" below.
      done(std::current_exception());
      return;
    } catch (const std::exception& e) {
      done(std::make_exception_ptr(platform::PlatformError("update_feed_invalid", e.what())));
      return;
    }
    // A background check with nothing newer ends without a dialog. Its errors have already gone to
    // `done` above.
    if (inBackground && outcome.kind != UpdateOutcome::Kind::available) {
      done(nullptr);
      return;
    }
    // The presenter must call the function it is given, or the check never completes.
    presenter(outcome, [done] { done(nullptr); });
  }).detach();
}

}  // namespace vellari::host
