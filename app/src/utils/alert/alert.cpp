/*
 * Shows the platform's confirm and prompt dialogs as awaitable tasks. Both functions take the same
 * path: fetch the dialog service, settle the button labels, and let awaitPlatform start the dialog
 * and resume the coroutine with the answer given to `done`.
 */
#include "utils/alert/alert.h"

#include "i18n/strings.h"
#include "runtime/await_platform.h"

namespace vellari {

namespace {

// Only an absent label gets the translation; an empty text that was passed in is kept. With okText
// "Delete" and no cancelText the buttons read "Delete" and the translated cancel.
platform::DialogButtons buttonsOf(const std::optional<std::string>& okText,
                                  const std::optional<std::string>& cancelText) {
  const Translations& texts = t();
  return {.okLabel = okText.value_or(texts.ok()), .cancelLabel = cancelText.value_or(texts.cancel())};
}

}  // namespace

Task<bool> showNativeConfirmAlert(std::optional<std::string> cancelText, std::string desc,
                                  std::optional<std::string> okText, std::string title) {
  std::shared_ptr<platform::Dialogs> dialogs = platform::current().dialogs;
  // Must come before the dialog is started, as `start` uses the pointer without a test of its own.
  requireService(dialogs, "dialogs");
  platform::DialogButtons buttons = buttonsOf(okText, cancelText);
  auto start = [dialogs, title, desc, buttons](platform::Completion<bool> done) {
    dialogs->confirm(title, desc, buttons, std::move(done));
  };
  bool confirmed = co_await awaitPlatform<bool>(start);
  co_return confirmed;
}

Task<std::optional<std::string>> showTextConfirmAlert(std::optional<std::string> cancelText, std::string desc,
                                                      std::optional<bool> isDestructiveAction,
                                                      std::optional<std::string> okText, std::string title) {
  std::shared_ptr<platform::Dialogs> dialogs = platform::current().dialogs;
  requireService(dialogs, "dialogs");
  // The platform's dialog has one look for its confirming button; the flag
  // is accepted for the callers' sake.
  (void)isDestructiveAction;
  platform::DialogButtons buttons = buttonsOf(okText, cancelText);
  // Captures copies, so the service and the texts stay alive for as long as this callable does.
  auto start = [dialogs, title, desc, buttons](platform::Completion<std::optional<std::string>> done) {
    dialogs->prompt(title, desc, std::string(), buttons, std::move(done));
  };
  std::optional<std::string> text = co_await awaitPlatform<std::optional<std::string>>(start);
  co_return text;
}

}  // namespace vellari
