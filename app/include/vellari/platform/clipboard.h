// The system clipboard.
#pragma once

#include "vellari/platform/completion.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vellari::platform {

// Implemented by the host.
class Clipboard {
 public:
  virtual ~Clipboard() = default;
  Clipboard() = default;
  Clipboard(const Clipboard&) = delete;
  Clipboard& operator=(const Clipboard&) = delete;

  virtual void setText(const std::string& text, VoidCompletion done) = 0;
  // Completes with nullopt when the clipboard holds no text.
  virtual void getText(Completion<std::optional<std::string>> done) = 0;
  // Puts `bytes` on the clipboard as one item of the MIME type `mimeType`
  // ("image/png", "image/jpeg", ...), unchanged.
  virtual void setImage(const std::vector<std::uint8_t>& bytes, const std::string& mimeType,
                        VoidCompletion done) = 0;
  // Completes with the clipboard's image as PNG bytes, or nullopt when it holds none.
  virtual void getImage(Completion<std::optional<std::vector<std::uint8_t>>> done) = 0;
};

}  // namespace vellari::platform
