// The native confirmation and text-input dialogs that the web application
// asks for, with the default button labels of the current language.
#pragma once

#include "runtime/task.h"

#include <optional>
#include <string>

namespace vellari {

// Shows the native alert window with `title`, the message `desc`, a
// confirming button labelled okText (absent: the translation ok) and a
// cancelling one labelled cancelText (absent: the translation cancel). Gives
// true only when the confirming button was pressed; closing the dialog any
// other way gives false. Fails when there is no dialog service.
Task<bool> showNativeConfirmAlert(std::optional<std::string> cancelText, std::string desc,
                                  std::optional<std::string> okText, std::string title);

// Shows the modal text-input dialog with `title`, the message `desc` and one
// empty single-line field (isDestructiveAction does not change its look here).
// Gives the field's text when confirmed (the
// empty text for an empty field), nullopt when cancelled.
Task<std::optional<std::string>> showTextConfirmAlert(std::optional<std::string> cancelText, std::string desc,
                                                      std::optional<bool> isDestructiveAction,
                                                      std::optional<std::string> okText, std::string title);

}  // namespace vellari
