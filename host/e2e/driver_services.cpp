// The native services a person meets in the window: dialogs, the clipboard
// and toasts; files and pictures attached, copied and saved through the
// system's file dialogs; the releases and the update check.
#include "driver.h"
#include "platform_gtk.h"

#include <gdk/gdk.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

namespace vellari::e2e {
namespace {

// Reads the clipboard's text until it is `want` or 5 s passed.
void waitClipboardText(Driver& d, const std::string& name, const std::string& want, std::function<void(std::string)> then,
                       std::chrono::steady_clock::time_point deadline = {}) {
  // A default time_point marks the first call. Retries pass the deadline on, so the five seconds
  // cover all the attempts together and do not start afresh with each one.
  if (deadline == std::chrono::steady_clock::time_point{}) deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  struct Read {
    Driver* d;
    std::string name, want;
    std::function<void(std::string)> then;
    std::chrono::steady_clock::time_point deadline;
  };
  // Lives on the heap because the read finishes after this function has returned. The callback
  // takes it back into a unique_ptr, which frees it on both of its paths.
  auto* r = new Read{&d, name, want, std::move(then), deadline};
  gdk_clipboard_read_text_async(
      gdk_display_get_clipboard(gdk_display_get_default()), nullptr,
      [](GObject* src, GAsyncResult* res, gpointer data) {
        std::unique_ptr<Read> r(static_cast<Read*>(data));
        GError* err = nullptr;
        // A failed read gives null, which is treated as empty text and tried again like any other
        // mismatch. Both g_clear_error and g_free accept null.
        char* text = gdk_clipboard_read_text_finish(GDK_CLIPBOARD(src), res, &err);
        g_clear_error(&err);
        std::string got = text ? text : "";
        g_free(text);
        // `then` also runs when time is up, with whatever was read last. Callers must therefore
        // compare the text themselves, as servicesScenario does.
        if (got == r->want || std::chrono::steady_clock::now() > r->deadline) {
          r->then(got);
          return;
        }
        // *r is freed when this callback returns, so the delayed retry needs a copy of its own.
        Read copy = *r;
        Driver::after(100, [copy] { waitClipboardText(*copy.d, copy.name, copy.want, copy.then, copy.deadline); });
      },
      r);
}

// Reads the clipboard's content of type `mime` (empty when it offers none).
void readClipboardBytes(const std::string& mime, std::function<void(std::string)> then) {
  // Passed through two callbacks in turn: the first opens the stream, the second collects the
  // bytes. Whichever one ends the chain owns the struct and frees it.
  struct Read {
    std::function<void(std::string)> then;
    GOutputStream* sink = nullptr;
  };
  // GDK expects a list of types that ends in null.
  const char* types[] = {mime.c_str(), nullptr};
  gdk_clipboard_read_async(
      gdk_display_get_clipboard(gdk_display_get_default()), types, G_PRIORITY_DEFAULT, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer data) {
        auto* r = static_cast<Read*>(data);
        // Null means the clipboard offers no such type or the read failed. Both are answered with
        // empty bytes, so a caller that compares needs a wanted value that is not empty.
        GInputStream* in = gdk_clipboard_read_finish(GDK_CLIPBOARD(src), res, nullptr, nullptr);
        if (!in) {
          std::unique_ptr<Read> gone(r);
          gone->then({});
          return;
        }
        r->sink = g_memory_output_stream_new_resizable();
        // Copies the clipboard's stream into memory without blocking the main loop, and closes
        // both streams at the end.
        g_output_stream_splice_async(
            r->sink, in, GOutputStreamSpliceFlags(G_OUTPUT_STREAM_SPLICE_CLOSE_SOURCE | G_OUTPUT_STREAM_SPLICE_CLOSE_TARGET),
            G_PRIORITY_DEFAULT, nullptr,
            [](GObject* sink, GAsyncResult* res, gpointer data) {
              std::unique_ptr<Read> r(static_cast<Read*>(data));
              g_output_stream_splice_finish(G_OUTPUT_STREAM(sink), res, nullptr);
              auto* mem = G_MEMORY_OUTPUT_STREAM(sink);
              // Built from pointer and length, since image data may contain zero bytes. The copy
              // has to be made before the sink is released, because the buffer belongs to it.
              std::string bytes(static_cast<const char*>(g_memory_output_stream_get_data(mem)),
                                g_memory_output_stream_get_data_size(mem));
              g_object_unref(sink);
              r->then(bytes);
            },
            r);
        // The splice under way holds its own reference to the input, so this one can be dropped at
        // once.
        g_object_unref(in);
      },
      new Read{std::move(then)});
}

}  // namespace

// ---- the services scenario: native dialogs, the clipboard and toasts

void servicesScenario(Driver& d) {
  // One page serves the whole sequence: it is copied, kept by Cancel, then removed by Delete. The
  // language switch comes last because it reloads the window and changes the texts that the
  // earlier steps compare.
  auto& s = d.steps;
  addCommonStart(d);
  s.push_back([&d] { clickJs(d, "#new-page", [&d] { d.runNext(); }); });
  s.push_back([&d] {
    d.waitFor("editor open", "return !document.getElementById('editor').hidden;", 5000, [&d] { d.runNext(); });
  });
  s.push_back([&d] { typeJs(d, "#page-title", "Clipboard note", [&d] { d.runNext(); }); });
  s.push_back([&d] { typeJs(d, "#page-body", "first line\nsecond line", [&d] { d.runNext(); }); });
  s.push_back([&d] { clickJs(d, "#save-page", [&d] { d.runNext(); }); });
  s.push_back([&d] { d.waitFor("page listed", treeHas("Clipboard note"), 5000, [&d] { d.runNext(); }); });
  // Copy puts the page's text on the system clipboard and says so in a toast.
  s.push_back([&d] { clickJs(d, "#copy-page", [&d] { d.runNext(); }); });
  s.push_back([&d] {
    // The expected text is the title, a line break and then the body as typed. The comparison is
    // repeated in the callback because the wait also returns when its time is up.
    waitClipboardText(d, "clipboard", "Clipboard note\nfirst line\nsecond line", [&d](std::string got) {
      d.check("copy_puts_page_text_on_clipboard", got == "Clipboard note\nfirst line\nsecond line", got);
      d.runNext();
    });
  });
  s.push_back([&d] {
    // The toast is a native widget and not part of the page, so the window's widgets are searched
    // for the label instead of running a script.
    d.waitNative("toast shown", [&d] { return showsLabel(GTK_WIDGET(d.app->window()), "Copied to the clipboard"); },
                 5000, [&d] {
                   // Being called at all means the label was found, so the check needs no
                   // condition of its own.
                   d.check("toast_shown", true);
                   d.screenshot("toast");
                   d.runNext();
                 });
  });
  // Deleting asks in a native dialog; Cancel keeps the page, Delete removes it.
  s.push_back([&d] { clickJs(d, "#delete-page", [&d] { d.runNext(); }); });
  s.push_back([&d] {
    // The list holds the dialog's heading, its question and its two button labels, which is why
    // "Delete" stands in it twice. The argument after it names the button to press.
    answerDialog(d, "native_confirm_shows_question", {"Delete", "Delete the page “Clipboard note”?", "Delete", "Cancel"}, "Cancel",
                 "confirm-dialog");
  });
  s.push_back([&d] {
    // A page that stays gives no event to wait for, so a pause leaves time for a wrong deletion to
    // show before the tree is read.
    Driver::after(500, [&d] {
      d.js(treeHas("Clipboard note"), [&d](Json r) {
        d.check("native_confirm_cancel_keeps_page", r == Json(true), r.dump());
        d.runNext();
      });
    });
  });
  s.push_back([&d] { clickJs(d, "#delete-page", [&d] { d.runNext(); }); });
  s.push_back([&d] {
    answerDialog(d, "native_confirm_shows_question_again", {"Delete", "Delete the page “Clipboard note”?", "Delete", "Cancel"}, "Delete");
  });
  s.push_back([&d] {
    // treeHas gives a script with its own return statement, so it cannot be negated directly. It
    // becomes the body of an arrow function that is called at once, and the result is then
    // inverted.
    d.waitFor("page deleted", "return !(" + std::string("(() => {") + treeHas("Clipboard note") + "})());", 5000, [&d] {
      d.check("native_confirm_ok_deletes_page", true);
      d.runNext();
    });
  });
  // The language switch asks first, then the window comes back in Chinese.
  s.push_back([&d] { clickJs(d, "#switch-language", [&d] { d.runNext(); }); });
  s.push_back([&d] {
    answerDialog(d, "language_dialog_shown",
                 {"Switch language", "Show vellari in Chinese? The window reloads.", "Switch", "Cancel"}, "Switch");
  });
  s.push_back([&d] {
    // The old document was ready too, so data-ready alone would prove nothing; the language
    // attribute tells the reloaded document from it.
    d.waitFor("reloaded in Chinese",
              "return document.documentElement.lang === 'zh' && document.body.getAttribute('data-ready') === 'true';",
              20000, [&d] {
                d.js("return document.getElementById('switch-language').textContent;", [&d](Json label) {
                  // Parsing is told not to throw. A missing or broken file then yields a value
                  // that is not an object, `stored` stays empty and the check fails with a
                  // readable detail.
                  auto prefs = Json::parse(readFile(appSupportDir() + "/app_preferences.json"), nullptr, false);
                  std::string stored = prefs.is_object() ? prefs.value("app_locale", "") : "";
                  // The button offers the other language, so it reads "English" once the window is
                  // in Chinese. The stored "zh" is checked as well, because the label alone would
                  // not show that the choice was written down.
                  d.check("language_switched_after_native_confirm", label == Json("English") && stored == "zh",
                          label.dump() + " app_locale=" + stored);
                  d.screenshot("chinese");
                  d.runNext();
                });
              });
  });
}

// ---- the files scenario: attaching files and pictures, the camera, copying
// an image and saving a page file, through the system's file dialogs

namespace {

// A page to attach the files to.
void makeReceiptsPage(Driver& d) {
  // The page is saved and listed before anything is attached. It starts without attachments, which
  // the counts and positions in the later steps depend on.
  auto& s = d.steps;
  s.push_back([&d] { clickJs(d, "#new-page", [&d] { d.runNext(); }); });
  s.push_back([&d] {
    d.waitFor("editor open", "return !document.getElementById('editor').hidden;", 5000, [&d] { d.runNext(); });
  });
  s.push_back([&d] { typeJs(d, "#page-title", "Receipts", [&d] { d.runNext(); }); });
  s.push_back([&d] { clickJs(d, "#save-page", [&d] { d.runNext(); }); });
  s.push_back([&d] { d.waitFor("page listed", treeHas("Receipts"), 5000, [&d] { d.runNext(); }); });
}

// Attach file: the open dialog for any file, several at a time; Add picture:
// the open dialog for images only, the picture shown in the editor through
// the page-file route.
void attachFileAndPicture(Driver& d) {
  auto& s = d.steps;
  const std::string pickDir = envOr("VELLARI_E2E_PICK_DIR");
  pickThroughDialog(d, "#attach-file", pickDir + "/notes.txt", "attach_dialog_any_file", false);
  // The toast is awaited before the list is read, so the message is checked while it can still be
  // on screen.
  s.push_back([&d] { waitToast(d, "file_attached_toast", "1 file attached", [&d] { d.runNext(); }); });
  s.push_back([&d] {
    d.waitFor("attachment listed", "return document.querySelectorAll('#attachments li.attachment').length === 1;",
              10000, [&d] {
                d.js(kAttachmentsView, [&d](Json list) {
                  // The count is tested first, so list[0] is not touched on an empty or wrong
                  // reply. A plain file must have a null picture, which separates it from the
                  // image attached next.
                  bool ok = list.is_array() && list.size() == 1 && list[0].value("name", "") == "notes.txt" &&
                            list[0]["picture"].is_null();
                  d.check("file_attached_to_page", ok, list.dump());
                  d.runNext();
                });
              });
  });
  // Add picture: the open dialog for images only; the picture shows in the
  // editor through the page-file route.
  pickThroughDialog(d, "#attach-image", pickDir + "/dot.png", "picture_dialog_images_only", true);
  s.push_back([&d] {
    d.waitFor("picture shown",
              "const img = document.querySelector('#attachments li.attachment img');"
              "return !!img && img.complete && img.naturalWidth > 0;",
              10000, [&d] {
                d.js(kAttachmentsView, [&d](Json list) {
                  // The picture has to be second, after notes.txt. The width of 2 belongs to
                  // dot.png, so replacing that fixture means changing the number too.
                  bool ok = list.is_array() && list.size() == 2 && list[1].value("name", "") == "dot.png" &&
                            list[1]["picture"].is_object() && list[1]["picture"].value("width", 0) == 2;
                  d.check("picture_attached_and_shown", ok, list.dump());
                  // The ids are printed for the test that reads this output. If the list is not as
                  // expected the line still appears, with nothing after its prefix.
                  std::printf("PICTURE_ASSET %s\n", list.is_array() && list.size() == 2
                                                        ? list[1].value("id", "").c_str()
                                                        : "");
                  std::printf("FILE_ASSET %s\n", list.is_array() && !list.empty() ? list[0].value("id", "").c_str() : "");
                  d.screenshot("attached");
                  d.runNext();
                });
              });
  });
}

  // Take photo: this machine has no camera, and the page says so in its own words.
void cameraNotAvailable(Driver& d) {
  auto& s = d.steps;
  s.push_back([&d] {
    // Emptied first so that the wait below ends on the answer to this click and not on text left
    // from before.
    d.js("document.getElementById('message').textContent = ''; return true;", [&d](Json) {
      clickJs(d, "#take-photo", [&d] {
        d.waitFor("camera answer", "return document.getElementById('message').textContent !== '';", 10000, [&d] {
          d.js("return document.getElementById('message').textContent;", [&d](Json text) {
            d.check("camera_not_available_shown",
                    text == Json("No camera can be used on this computer: attach a picture instead."), text.dump());
            d.js(kAttachmentsView, [&d](Json list) {
              // Two is the count left by attachFileAndPicture, so this must run after it and
              // before anything else is attached.
              d.check("camera_attached_nothing", list.is_array() && list.size() == 2, list.dump());
              d.runNext();
            });
          });
        });
      });
    });
  });
}

  // Copy image: the picture's own bytes reach the clipboard as PNG. (The
  // list's first item is its heading.)
void copyImage(Driver& d) {
  auto& s = d.steps;
  const std::string pickDir = envOr("VELLARI_E2E_PICK_DIR");
  s.push_back([&d, pickDir] {
    // With the heading as the first child and notes.txt as the second, dot.png is the third.
    clickJs(d, "#attachments li.attachment:nth-child(3) button[id^=copy-]", [&d, pickDir] {
      // The clipboard is read only after the toast has confirmed the copy; an earlier read could
      // still find the old content.
      waitToast(d, "image_copied_toast", "Image copied", [&d, pickDir] {
        readClipboardBytes("image/png", [&d, pickDir](std::string bytes) {
          std::string want = readFile(pickDir + "/dot.png");
          // An empty `want` is rejected because readClipboardBytes also answers with empty bytes
          // when there is no PNG, and two empty strings would count as equal.
          d.check("image_on_clipboard_as_png", !want.empty() && bytes == want,
                  std::to_string(bytes.size()) + " bytes, want " + std::to_string(want.size()));
          d.runNext();
        });
      });
    });
  });
}

  // Save…: the save dialog proposes the file's name; the file lands where
  // the user chose.
void saveAttachedFile(Driver& d) {
  auto& s = d.steps;
  const std::string saveDir = envOr("VELLARI_E2E_SAVE_DIR");
  s.push_back([&d, saveDir] {
    // The second child is the first attachment, notes.txt, because the heading comes before it.
    clickJs(d, "#attachments li.attachment:nth-child(2) button[id^=save-]", [&d, saveDir] {
      std::string target = saveDir + "/notes.txt";
      // The lambda takes its own copy of the path, as the chooser opens only after this callback
      // has returned.
      acceptFileChooser(d, "save", [target](GtkFileChooser* c) { chooseFile(c, target); }, target, [&d](ChooserView v) {
        d.check("save_dialog_proposes_the_name", v.proposedName == "notes.txt", v.proposedName);
        waitToast(d, "file_saved_toast", "Saved", [&d] { d.runNext(); });
      });
    });
  });
}

}  // namespace

// The order is part of the test: the camera step counts two attachments, and the copy and save
// steps pick their items by position, so all three need attachFileAndPicture to have been queued
// before them.
void filesScenario(Driver& d) {
  addCommonStart(d);
  makeReceiptsPage(d);
  attachFileAndPicture(d);
  cameraNotAvailable(d);
  copyImage(d);
  saveAttachedFile(d);
}

// ---- the updates scenario: the releases from the web service and the
// update check against the releases' appcast feed

void updatesScenario(Driver& d) {
  auto& s = d.steps;
  addCommonStart(d);
  s.push_back([&d] {
    useTestConfiguration();
    // The account button is clicked only after the page marks its account part as ready.
    d.waitFor("account window ready", "return document.body.getAttribute('data-account-ready') === 'true';", 5000,
              [&d] { clickJs(d, "#open-account", [&d] { d.runNext(); }); });
  });
  s.push_back([&d] {
    clickJs(d, "button[data-action=getAppReleases]", [&d] {
      // Waits for items that carry data-platform, so that some other line in the list does not end
      // the wait before the releases have arrived.
      d.waitFor("releases listed", "return document.querySelectorAll('#account-releases li[data-platform]').length > 0;",
                20000, [&d] {
                  d.js("return Array.from(document.querySelectorAll('#account-releases li')).map(li => li.textContent);",
                       [&d](Json items) {
                         // The whole list is compared, so order and count matter as well. The
                         // first entry has a second figure after the dot and the second has none,
                         // which covers both forms of the text.
                         d.check("releases_listed",
                                 items == Json::array({"macos: 9.9.0 · 990", "windows: 9.8.0"}), items.dump());
                         d.screenshot("releases");
                         d.runNext();
                       });
                });
    });
  });
  s.push_back([&d] {
    clickJs(d, "button[data-action=checkForUpdates]", [&d] {
      d.waitNative("update dialog", [] { return shownMessageDialog() != nullptr; }, 20000, [&d] {
        DialogView v = viewOf(shownMessageDialog());
        std::string download = envOr("VELLARI_E2E_DOWNLOAD_URL");
        // find(...) == 0 means that the body begins with this sentence. The address must not be
        // empty, since searching for an empty string succeeds in any text.
        d.check("update_offered_with_its_download_page",
                v.heading == "A new version is available" && v.body.find("vellari 9.9.0 is available") == 0 &&
                    !download.empty() && v.body.find(download) != std::string::npos,
                v.heading + " | " + v.body);
        d.screenshot("update-dialog");
        // Without the button the scenario fails here and returns, since the waits below depend on
        // the page being opened.
        if (!pressDialogButton(shownMessageDialog(), "Open download page")) {
          d.fail("update_offered_with_its_download_page", "no button to open the download page");
          return;
        }
        std::string log = envOr("VELLARI_E2E_BROWSER_LOG");
        d.waitNative("download page opened", [log, download] { return readFile(log).find(download) != std::string::npos; },
                     10000, [&d, log, download] {
                       // The wait above only asks that the address appears in the log. Equality
                       // with the address and one line break also shows that it was opened once
                       // and that nothing else was.
                       d.check("download_page_opened_in_browser", readFile(log) == download + "\n", readFile(log));
                       d.waitFor("check answered",
                                 "return document.getElementById('account-result').textContent === "
                                 "'The check is done; the updater shows what it found.';",
                                 10000, [&d] {
                                   d.check("update_check_answered", true);
                                   d.runNext();
                                 });
                     });
      });
    });
  });
  // A feed that cannot be read: the reply names the platform's cause, and
  // the window says it in its own sentence.
  s.push_back([&d] {
    // Calls the handler directly with a feed address of its own, as the button used above passes
    // none that could be chosen here.
    Json args = {{"action", "checkForUpdates"}, {"appcastUrl", envOr("VELLARI_E2E_MISSING_FEED")}};
    d.js("const r = await window.vellari.callHandler('execAppActions', " + args.dump() +
             "); return {error: r.error, shown: window.vellariApp.errorText(new Error(r.error))};",
         [&d](Json r) {
           // Checks both ends of the failure: the reply must contain the code
           // update_feed_unreachable, possibly among other text, and errorText must turn that same
           // reply into the full sentence. is_string() comes first because get<std::string>()
           // throws on other types.
           d.check("update_failure_told_in_a_sentence",
                   r.value("error", Json()).is_string() &&
                       r["error"].get<std::string>().find("update_feed_unreachable") != std::string::npos &&
                       r.value("shown", "") == "The update server could not be reached. Please try again later.",
                   r.dump());
           d.runNext();
         });
  });
}

}  // namespace vellari::e2e
