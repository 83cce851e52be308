// Native alerts, confirmations, text input, action sheets and toasts.
#pragma once

#include "vellari/platform/completion.h"

#include <optional>
#include <string>
#include <vector>

namespace vellari::platform {

struct DialogButtons {
  std::string okLabel;
  std::string cancelLabel;
};

enum class ToastKind { info, success, warning, error, loading };

// Implemented by the host. Every dialog is modal to the main window.
class Dialogs {
 public:
  virtual ~Dialogs() = default;
  Dialogs() = default;
  Dialogs(const Dialogs&) = delete;
  Dialogs& operator=(const Dialogs&) = delete;

  virtual void alert(const std::string& title, const std::string& message,
                     const std::string& okLabel, VoidCompletion done) = 0;
  // Completes with true for the confirming button, false otherwise.
  virtual void confirm(const std::string& title, const std::string& message,
                       const DialogButtons& buttons, Completion<bool> done) = 0;
  // Completes with the entered text, or nullopt when cancelled.
  virtual void prompt(const std::string& title, const std::string& message,
                      const std::string& initialText, const DialogButtons& buttons,
                      Completion<std::optional<std::string>> done) = 0;
  // Completes with the chosen item's index, or nullopt when dismissed.
  virtual void actionSheet(const std::string& title, const std::vector<std::string>& items,
                           const std::string& cancelLabel,
                           Completion<std::optional<int>> done) = 0;
  virtual void toast(const std::string& message, ToastKind kind, int durationMs) = 0;
  virtual void dismissToasts() = 0;
};

}  // namespace vellari::platform
