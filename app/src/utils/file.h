// Whole-file reads and crash-safe replacements of the app's own files.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace vellari {

// Writes `bytes` to `path` through a temporary file in the same directory,
// flushed to disk before it replaces `path` (mode 0600), and makes the rename
// durable. A reader, or a crash, sees the old file or the new one, never a
// torn one. On failure the old file is untouched and no temporary file is
// left; raises std::filesystem::filesystem_error.
void writeFileAtomically(const std::string& path, const std::string& bytes);

// Tests inject write failures here: the hook runs before every
// writeFileAtomically and may throw in its place (empty: none).
void setWriteFaultForTests(std::function<void(const std::string& path)> hook);

// The whole file, or nullopt when it does not exist; raises
// std::filesystem::filesystem_error when it exists but cannot be read.
std::optional<std::string> readFileIfExists(const std::string& path);

}  // namespace vellari
