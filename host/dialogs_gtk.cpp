/*
 * Puts up GTK dialogs, toasts and file choosers, and reads and writes the clipboard, handing
 * results back through completion callbacks. Apart from the camera calls, which answer at once,
 * the public methods copy their arguments into a lambda and pass it to runOnGtk, where the widgets
 * are built. A dialog gets its responses and its handler first and is presented last, so the
 * handler is in place before the user can answer. A completion takes an error first and then the
 * value, if it has one; cancelling is reported as an empty value, not as an error. The toasts on
 * display are tracked in toasts_, which the GTK-side lambdas and the dismissed handler share.
 */
#include "gtk_thread.h"
#include "platform_gtk.h"

#include <adwaita.h>
#include <gtk/gtk.h>

#include <memory>
#include <utility>

namespace vellari::host {

namespace {

// Owns the completion of one dialog until its response arrives. Only the
// first response counts: closing the dialog afterwards may emit its close
// response too, and a completion runs exactly once.
template <class Fn>
void onResponse(AdwMessageDialog* dialog, Fn fn) {
  struct Once {
    Fn fn;
    bool done = false;
  };
  // The box belongs to the signal connection: GLib calls the destroy function given below when the
  // closure goes away, not when a response arrives. The done flag therefore stays readable for a
  // second response.
  auto* boxed = new Once{std::move(fn)};
  g_signal_connect_data(
      dialog, "response",
      G_CALLBACK(+[](AdwMessageDialog* d, const char* response, gpointer data) {
        auto* once = static_cast<Once*>(data);
        // The flag is set before fn runs, so a response emitted from within fn is ignored as well.
        if (std::exchange(once->done, true)) return;
        once->fn(d, std::string(response ? response : ""));
      }),
      boxed, [](gpointer data, GClosure*) { delete static_cast<Once*>(data); }, GConnectFlags(0));
}

// Builds a modal dialog without responses and does not show it; the caller adds the responses and
// presents it. An empty title or message is passed as null, which leaves that part unset.
AdwMessageDialog* newDialog(GtkWindow* parent, const std::string& title, const std::string& message) {
  auto* d = ADW_MESSAGE_DIALOG(adw_message_dialog_new(parent, title.empty() ? nullptr : title.c_str(),
                                                      message.empty() ? nullptr : message.c_str()));
  gtk_window_set_modal(GTK_WINDOW(d), TRUE);
  return d;
}

// Returns a copy, so a c_str() taken from the result is valid only until the end of the full
// expression that makes the call.
std::string orDefault(const std::string& s, const std::string& fallback) { return s.empty() ? fallback : s; }

// Adds the pair of buttons that confirm and prompt share. Their handlers compare the response with
// the id "ok", so the ids must stay fixed while the labels may change with the caller or the
// language.
void addConfirmResponses(AdwMessageDialog* d, const platform::DialogButtons& buttons, const platform::HostTexts& texts) {
  adw_message_dialog_add_response(d, "cancel", orDefault(buttons.cancelLabel, texts.dialogCancel).c_str());
  adw_message_dialog_add_response(d, "ok", orDefault(buttons.okLabel, texts.dialogOk).c_str());
  adw_message_dialog_set_response_appearance(d, "ok", ADW_RESPONSE_SUGGESTED);
  // Enter activates this response, also from the text entry in prompt. Closing the dialog without
  // pressing a button reports the close response set below, so it counts as a cancel.
  adw_message_dialog_set_default_response(d, "ok");
  adw_message_dialog_set_close_response(d, "cancel");
}

}  // namespace

GtkDialogs::GtkDialogs(GtkWindow* parent, AdwToastOverlay* overlay, std::shared_ptr<GtkHostLanguage> language)
    : parent_(parent), overlay_(overlay), language_(std::move(language)) {}

void GtkDialogs::alert(const std::string& title, const std::string& message, const std::string& okLabel,
                       platform::VoidCompletion done) {
  runOnGtk([=, this] {
    auto* d = newDialog(parent_, title, message);
    adw_message_dialog_add_response(d, "ok", orDefault(okLabel, textsOf(language_).dialogOk).c_str());
    // With a single button, closing the dialog any other way reports "ok" too, so done still runs.
    adw_message_dialog_set_close_response(d, "ok");
    onResponse(d, [done](AdwMessageDialog*, const std::string&) { done(nullptr); });
    gtk_window_present(GTK_WINDOW(d));
  });
}

void GtkDialogs::confirm(const std::string& title, const std::string& message,
                         const platform::DialogButtons& buttons, platform::Completion<bool> done) {
  runOnGtk([=, this] {
    auto* d = newDialog(parent_, title, message);
    addConfirmResponses(d, buttons, textsOf(language_));
    // Any response other than "ok" becomes false, including closing the window.
    onResponse(d, [done](AdwMessageDialog*, const std::string& r) { done(nullptr, r == "ok"); });
    gtk_window_present(GTK_WINDOW(d));
  });
}

void GtkDialogs::prompt(const std::string& title, const std::string& message, const std::string& initialText,
                        const platform::DialogButtons& buttons,
                        platform::Completion<std::optional<std::string>> done) {
  runOnGtk([=, this] {
    auto* d = newDialog(parent_, title, message);
    GtkWidget* entry = gtk_entry_new();
    gtk_editable_set_text(GTK_EDITABLE(entry), initialText.c_str());
    // Enter in the entry triggers the dialog's default response, which addConfirmResponses sets to
    // "ok".
    gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
    adw_message_dialog_set_extra_child(d, entry);
    addConfirmResponses(d, buttons, textsOf(language_));
    // The entry is captured as a plain pointer because the dialog holds it as its extra child; it
    // is read only while that dialog emits its response.
    onResponse(d, [done, entry](AdwMessageDialog*, const std::string& r) {
      if (r == "ok") {
        // Confirming an empty entry yields an empty string, which callers can tell apart from the
        // nullopt of a cancel.
        done(nullptr, std::string(gtk_editable_get_text(GTK_EDITABLE(entry))));
      } else {
        done(nullptr, std::nullopt);
      }
    });
    gtk_window_present(GTK_WINDOW(d));
  });
}

void GtkDialogs::actionSheet(const std::string& title, const std::vector<std::string>& items,
                             const std::string& cancelLabel, platform::Completion<std::optional<int>> done) {
  runOnGtk([=, this] {
    auto* d = newDialog(parent_, title, {});
    // The response id is the item's position, so two items with the same label stay distinct.
    // Three items get the ids "0", "1" and "2", next to "cancel".
    for (size_t i = 0; i < items.size(); ++i) {
      adw_message_dialog_add_response(d, std::to_string(i).c_str(), items[i].c_str());
    }
    adw_message_dialog_add_response(d, "cancel", orDefault(cancelLabel, textsOf(language_).dialogCancel).c_str());
    adw_message_dialog_set_close_response(d, "cancel");
    onResponse(d, [done, n = items.size()](AdwMessageDialog*, const std::string& r) {
      // These must be sorted out before the conversion below, since std::stoi throws on text that
      // does not start with a number.
      if (r == "cancel" || r.empty()) {
        done(nullptr, std::nullopt);
        return;
      }
      int index = std::stoi(r);
      // With three items, "2" gives 2, while an index of 3 or more would give nullopt rather than
      // a position outside the caller's list.
      done(nullptr, index >= 0 && size_t(index) < n ? std::optional<int>(index) : std::nullopt);
    });
    gtk_window_present(GTK_WINDOW(d));
  });
}

void GtkDialogs::toast(const std::string& message, platform::ToastKind kind, int durationMs) {
  runOnGtk([=, this] {
    if (!overlay_) return;
    AdwToast* t = adw_toast_new(message.c_str());
    // A loading toast stays until dismissed; others for their duration.
    unsigned seconds = kind == platform::ToastKind::loading ? 0 : unsigned(std::max(1, (durationMs + 999) / 1000));
    // Milliseconds are rounded up to whole seconds: 1500 becomes 2499 / 1000 = 2. A duration of 0
    // is raised to 1, because a timeout of 0 tells libadwaita to keep the toast until it is
    // dismissed.
    adw_toast_set_timeout(t, seconds);
    // The overlay takes over the reference from adw_toast_new, so this second one is what keeps
    // the pointer in toasts_ valid. The dismissed handler removes the entry and then gives the
    // reference back.
    g_object_ref(t);
    g_signal_connect(t, "dismissed", G_CALLBACK(+[](AdwToast* toast, gpointer self) {
                       auto& list = static_cast<GtkDialogs*>(self)->toasts_;
                       list.erase(std::remove(list.begin(), list.end(), toast), list.end());
                       g_object_unref(toast);
                     }),
                     this);
    toasts_.push_back(t);
    adw_toast_overlay_add_toast(overlay_, t);
  });
}

void GtkDialogs::dismissToasts() {
  runOnGtk([this] {
    // Dismissing a toast emits "dismissed", whose handler erases from toasts_; looping over a copy
    // keeps the iterators valid.
    auto copy = toasts_;
    for (auto* t : copy) adw_toast_dismiss(t);
  });
}

// ---- file picker

namespace {

struct PickerCtx {
  GtkFileChooserNative* native;
  std::function<void(GtkFileChooserNative*, int)> onDone;
};

// Shows the chooser and takes over the caller's reference to it. That reference has to last until
// the response, as nothing else here keeps the native dialog alive.
void runPicker(GtkFileChooserNative* native, std::function<void(GtkFileChooserNative*, int)> onDone) {
  auto* ctx = new PickerCtx{native, std::move(onDone)};
  g_signal_connect(native, "response", G_CALLBACK(+[](GtkNativeDialog* d, int response, gpointer data) {
                     // Takes ownership of the context, so it is freed when the handler returns.
                     // The chooser is released only after onDone, which still queries it for the
                     // chosen files.
                     std::unique_ptr<PickerCtx> c(static_cast<PickerCtx*>(data));
                     c->onDone(GTK_FILE_CHOOSER_NATIVE(d), response);
                     g_object_unref(d);
                   }),
                   ctx);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

// The dialogs open in the person's home folder, not in whatever folder the
// program happened to be started from.
void startInHome(GtkFileChooser* chooser) {
  GFile* home = g_file_new_for_path(g_get_home_dir());
  // The null error argument means a failure to set the folder is ignored, and the dialog still
  // opens.
  gtk_file_chooser_set_current_folder(chooser, home, nullptr);
  g_object_unref(home);
}

}  // namespace

void GtkFilePicker::pickFiles(const platform::PickOptions& options,
                              platform::Completion<std::vector<std::string>> done) {
  runOnGtk([=, this] {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    const std::string title = orDefault(options.title, textsOf(language_).openFileTitle);
    // No labels of our own for the buttons: GTK's ("Open", "Cancel") follow
    // the app's language through gettext.
    auto* native = gtk_file_chooser_native_new(title.c_str(), parent_, GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    startInHome(GTK_FILE_CHOOSER(native));
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(native), options.multiple);
    // Stays null for any, and for custom without extensions; no filter is then added and the
    // dialog offers all files.
    GtkFileFilter* filter = nullptr;
    switch (options.kind) {
      case platform::PickKind::image:
        filter = gtk_file_filter_new();
        gtk_file_filter_add_mime_type(filter, "image/*");
        break;
      case platform::PickKind::video:
        filter = gtk_file_filter_new();
        gtk_file_filter_add_mime_type(filter, "video/*");
        break;
      case platform::PickKind::media:
        filter = gtk_file_filter_new();
        gtk_file_filter_add_mime_type(filter, "image/*");
        gtk_file_filter_add_mime_type(filter, "video/*");
        break;
      case platform::PickKind::custom:
        if (!options.extensions.empty()) {
          filter = gtk_file_filter_new();
          for (const auto& ext : options.extensions) gtk_file_filter_add_suffix(filter, ext.c_str());
        }
        break;
      case platform::PickKind::any:
        break;
    }
    if (filter) {
      gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(native), filter);
      // The chooser keeps its own reference to the filter, so the one from creation is dropped
      // here.
      g_object_unref(filter);
    }
    runPicker(native, [done](GtkFileChooserNative* n, int response) {
      std::vector<std::string> paths;
      if (response == GTK_RESPONSE_ACCEPT) {
        GListModel* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(n));
        for (guint i = 0; i < g_list_model_get_n_items(files); ++i) {
          auto* f = G_FILE(g_list_model_get_item(files, i));
          // A file without a local path, such as one on some remote locations, returns null and is
          // left out, so the result can be shorter than the selection.
          if (char* p = g_file_get_path(f)) {
            paths.emplace_back(p);
            g_free(p);
          }
          g_object_unref(f);
        }
        g_object_unref(files);
      }
      // Cancelling ends here as well, with an empty list and no error.
      done(nullptr, paths);
    });
    G_GNUC_END_IGNORE_DEPRECATIONS
  });
}

void GtkFilePicker::saveFile(const platform::SaveOptions& options,
                             platform::Completion<std::optional<std::string>> done) {
  runOnGtk([=, this] {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    const std::string title = orDefault(options.title, textsOf(language_).saveFileTitle);
    auto* native = gtk_file_chooser_native_new(title.c_str(), parent_, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
    startInHome(GTK_FILE_CHOOSER(native));
    if (!options.suggestedName.empty()) {
      gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(native), options.suggestedName.c_str());
    }
    runPicker(native, [done](GtkFileChooserNative* n, int response) {
      // Stays empty when the user cancels or when the chosen place has no local path; the caller
      // sees the same result for both.
      std::optional<std::string> path;
      if (response == GTK_RESPONSE_ACCEPT) {
        if (GFile* f = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(n))) {
          if (char* p = g_file_get_path(f)) {
            path = p;
            g_free(p);
          }
          g_object_unref(f);
        }
      }
      done(nullptr, path);
    });
    G_GNUC_END_IGNORE_DEPRECATIONS
  });
}

namespace {

// True when the kernel offers a video capture device (/dev/video0, ...).
bool hasCameraDevice() {
  GDir* dir = g_dir_open("/dev", 0, nullptr);
  if (!dir) return false;
  bool found = false;
  while (const char* name = g_dir_read_name(dir)) {
    // A prefix match, so "video0" and "video1" both count. The loop breaks instead of returning,
    // so that the directory is closed on this path too.
    if (g_str_has_prefix(name, "video")) {
      found = true;
      break;
    }
  }
  g_dir_close(dir);
  return found;
}

// This host records nothing itself; the message tells the user which of the
// two reasons applies.
void reportNoCamera(const char* what, const platform::Completion<std::optional<std::string>>& done) {
  // Both cases carry the code "camera_unavailable" and differ only in the text. The word in what
  // completes the first message: "photos" gives "cannot take photos with the camera".
  std::string message = hasCameraDevice()
                            ? std::string("Camera not available: this version cannot take ") + what +
                                  " with the camera; attach a file instead"
                            : "Camera not available: this machine has no camera";
  done(std::make_exception_ptr(platform::PlatformError("camera_unavailable", message)), std::nullopt);
}

}  // namespace

void GtkFilePicker::takePhoto(platform::Completion<std::optional<std::string>> done) {
  reportNoCamera("photos", done);
}

void GtkFilePicker::takeVideo(platform::Completion<std::optional<std::string>> done) {
  reportNoCamera("videos", done);
}

// ---- clipboard

namespace {
// Needs an open default display; the callers here reach it from inside runOnGtk.
GdkClipboard* clipboard() { return gdk_display_get_clipboard(gdk_display_get_default()); }
}  // namespace

void GdkClipboardService::setText(const std::string& text, platform::VoidCompletion done) {
  runOnGtk([text, done] {
    gdk_clipboard_set_text(clipboard(), text.c_str());
    done(nullptr);
  });
}

void GdkClipboardService::setImage(const std::vector<std::uint8_t>& bytes, const std::string& mimeType,
                                   platform::VoidCompletion done) {
  runOnGtk([bytes, mimeType, done] {
    // g_bytes_new copies the data, and the provider holds its own reference to it, so both local
    // references can be dropped as soon as they have been handed on.
    GBytes* data = g_bytes_new(bytes.data(), bytes.size());
    GdkContentProvider* provider = gdk_content_provider_new_for_bytes(mimeType.c_str(), data);
    g_bytes_unref(data);
    gboolean ok = gdk_clipboard_set_content(clipboard(), provider);
    g_object_unref(provider);
    if (!ok) {
      done(std::make_exception_ptr(
          platform::PlatformError("clipboard_refused", "the clipboard did not take the image")));
      return;
    }
    done(nullptr);
  });
}

void GdkClipboardService::getText(platform::Completion<std::optional<std::string>> done) {
  runOnGtk([done] {
    // The C callback cannot capture anything, so the completion travels as a heap copy in the user
    // data. The callback puts it in a unique_ptr, which frees it after the call.
    auto* boxed = new platform::Completion<std::optional<std::string>>(done);
    gdk_clipboard_read_text_async(
        clipboard(), nullptr,
        [](GObject* src, GAsyncResult* res, gpointer data) {
          std::unique_ptr<platform::Completion<std::optional<std::string>>> cb(
              static_cast<platform::Completion<std::optional<std::string>>*>(data));
          GError* err = nullptr;
          char* text = gdk_clipboard_read_text_finish(GDK_CLIPBOARD(src), res, &err);
          g_clear_error(&err);  // no text on the clipboard is not a failure
          std::optional<std::string> out;
          if (text) {
            out = text;
            g_free(text);
          }
          (*cb)(nullptr, out);
        },
        boxed);
  });
}

void GdkClipboardService::getImage(platform::Completion<std::optional<std::vector<std::uint8_t>>> done) {
  runOnGtk([done] {
    using Cb = platform::Completion<std::optional<std::vector<std::uint8_t>>>;
    // The copy is passed on as in getText and freed by the callback on both of its exits.
    auto* boxed = new Cb(done);
    gdk_clipboard_read_texture_async(
        clipboard(), nullptr,
        [](GObject* src, GAsyncResult* res, gpointer data) {
          std::unique_ptr<Cb> cb(static_cast<Cb*>(data));
          GError* err = nullptr;
          GdkTexture* texture = gdk_clipboard_read_texture_finish(GDK_CLIPBOARD(src), res, &err);
          g_clear_error(&err);
          // A failed read, for instance with no image on the clipboard, is reported as nullopt
          // without an error.
          if (!texture) {
            (*cb)(nullptr, std::nullopt);
            return;
          }
          // The texture is encoded anew, so the caller receives PNG bytes whatever format the
          // image had on the clipboard: a JPEG comes back as PNG.
          GBytes* png = gdk_texture_save_to_png_bytes(texture);
          gsize size = 0;
          auto* p = static_cast<const std::uint8_t*>(g_bytes_get_data(png, &size));
          // The bytes are copied out before the unref below, since p points into memory that png
          // owns.
          std::vector<std::uint8_t> out(p, p + size);
          g_bytes_unref(png);
          g_object_unref(texture);
          (*cb)(nullptr, std::move(out));
        },
        boxed);
  });
}

}  // namespace vellari::host
