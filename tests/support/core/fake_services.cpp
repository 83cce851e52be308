/*
 * Stands in for the services a user would operate. A call first stores its arguments, then runs
 * its completion with the answer or failure the test has set, before returning to the caller.
 * Dialogs, window and host language guard their records with a mutex and give out copies; the file
 * picker, clipboard and URL opener keep plain public fields. installFakeServices connects one set
 * of these fakes to the current platform.
 */
#include "support/core/fake_services.h"

namespace vellari::test {

void FakeDialogs::alert(const std::string& title, const std::string& message, const std::string& okLabel,
                        platform::VoidCompletion done) {
  {
    // The inner block releases mu_ before done runs: the completion may open another dialog or
    // call shown(), and a std::mutex must not be locked twice by one thread.
    std::lock_guard l(mu_);
    shown_.push_back({"alert", title, message, {okLabel, {}}, {}, {}});
  }
  done(failure);
}

void FakeDialogs::confirm(const std::string& title, const std::string& message,
                          const platform::DialogButtons& buttons, platform::Completion<bool> done) {
  {
    std::lock_guard l(mu_);
    shown_.push_back({"confirm", title, message, buttons, {}, {}});
  }
  // A null failure means success. With a failure set, the scripted answer is held back and false
  // goes along with the error.
  done(failure, failure ? false : confirmAnswer);
}

void FakeDialogs::prompt(const std::string& title, const std::string& message, const std::string& initialText,
                         const platform::DialogButtons& buttons,
                         platform::Completion<std::optional<std::string>> done) {
  {
    std::lock_guard l(mu_);
    shown_.push_back({"prompt", title, message, buttons, initialText, {}});
  }
  done(failure, failure ? std::nullopt : promptAnswer);
}

void FakeDialogs::actionSheet(const std::string& title, const std::vector<std::string>& items,
                              const std::string& cancelLabel, platform::Completion<std::optional<int>> done) {
  {
    std::lock_guard l(mu_);
    // A sheet has only a cancel label, so the first button label stays empty.
    shown_.push_back({"actionSheet", title, {}, {{}, cancelLabel}, {}, items});
  }
  done(failure, failure ? std::nullopt : actionSheetAnswer);
}

void FakeDialogs::toast(const std::string& message, platform::ToastKind kind, int durationMs) {
  std::lock_guard l(mu_);
  toasts_.push_back({message, kind, durationMs});
}

// Empties the record itself, so toasts() gives only what was shown since the last dismissal.
void FakeDialogs::dismissToasts() {
  std::lock_guard l(mu_);
  toasts_.clear();
}

std::vector<FakeDialogs::Shown> FakeDialogs::shown() {
  std::lock_guard l(mu_);
  return shown_;
}

std::vector<FakeDialogs::Toast> FakeDialogs::toasts() {
  std::lock_guard l(mu_);
  return toasts_;
}

void FakeFilePicker::pickFiles(const platform::PickOptions& options,
                               platform::Completion<std::vector<std::string>> done) {
  // There is no lock here: picks, saves and captures may be read only when no other thread is
  // calling the picker.
  picks.push_back(options);
  done(nullptr, pickAnswer);
}

void FakeFilePicker::saveFile(const platform::SaveOptions& options,
                              platform::Completion<std::optional<std::string>> done) {
  saves.push_back(options);
  done(nullptr, saveAnswer);
}

void FakeFilePicker::takePhoto(platform::Completion<std::optional<std::string>> done) {
  captures.push_back("photo");
  done(cameraFailure, cameraFailure ? std::nullopt : photoAnswer);
}

void FakeFilePicker::takeVideo(platform::Completion<std::optional<std::string>> done) {
  captures.push_back("video");
  done(cameraFailure, cameraFailure ? std::nullopt : videoAnswer);
}

void FakeClipboard::setText(const std::string& value, platform::VoidCompletion done) {
  ++writes;
  text = value;
  // Text and image displace each other, so at most one of them is set after a write. imageType
  // keeps its last value.
  image.reset();
  done(nullptr);
}

void FakeClipboard::setImage(const std::vector<std::uint8_t>& bytes, const std::string& mimeType,
                             platform::VoidCompletion done) {
  // A refusal returns before any change: the write count and the earlier contents stay as they
  // were.
  if (refuseImages) {
    done(std::make_exception_ptr(platform::PlatformError("clipboard_refused", "the clipboard refused the image")));
    return;
  }
  ++writes;
  image = bytes;
  imageType = mimeType;
  text.reset();
  done(nullptr);
}

void FakeClipboard::getText(platform::Completion<std::optional<std::string>> done) { done(nullptr, text); }

void FakeClipboard::getImage(platform::Completion<std::optional<std::vector<std::uint8_t>>> done) {
  done(nullptr, image);
}

void FakeUrlOpener::open(const std::string& url, platform::Completion<bool> done) {
  opened.push_back(url);
  done(nullptr, answer);
}

void FakeWindowManager::record(const char* call) {
  std::lock_guard l(mu_);
  calls_.emplace_back(call);
}

void FakeWindowManager::maximize() {
  // record() locks mu_ itself, so it must finish before the guard below is taken; the other order
  // would lock the mutex twice on one thread.
  record("maximize");
  std::lock_guard l(mu_);
  maximized_ = true;
}

void FakeWindowManager::unmaximize() {
  record("unmaximize");
  std::lock_guard l(mu_);
  maximized_ = false;
}

bool FakeWindowManager::isMaximized() {
  std::lock_guard l(mu_);
  return maximized_;
}

std::vector<std::string> FakeWindowManager::calls() {
  std::lock_guard l(mu_);
  return calls_;
}

void FakeHostLanguage::setLanguage(const std::string& languageCode, const platform::HostTexts& texts) {
  std::lock_guard lock(mu_);
  told_.push_back({languageCode, texts});
}

std::vector<FakeHostLanguage::Told> FakeHostLanguage::told() {
  std::lock_guard lock(mu_);
  return told_;
}

FakeServices installFakeServices() {
  FakeServices s{std::make_shared<FakeDialogs>(),       std::make_shared<FakeFilePicker>(),
                 std::make_shared<FakeClipboard>(),     std::make_shared<FakeUrlOpener>(),
                 std::make_shared<FakeWindowManager>(), std::make_shared<FakeWebView>(),
                 std::make_shared<FakeHostLanguage>()};
  // Changes the current platform in place and leaves its other services alone. Call
  // installFakePlatform first, since it sets a whole new platform without these services.
  auto& p = platform::current();
  p.dialogs = s.dialogs;
  p.filePicker = s.filePicker;
  p.clipboard = s.clipboard;
  p.urlOpener = s.urlOpener;
  p.windowManager = s.windowManager;
  p.webView = s.webView;
  p.hostLanguage = s.hostLanguage;
  return s;
}

}  // namespace vellari::test
