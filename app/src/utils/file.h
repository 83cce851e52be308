// Whole-file reads and crash-safe replacements of the app's own files.
#pragma once

#include <cstddef>
#include <cstdint>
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

// The same replacement written piece by piece, for content that arrives in
// pieces (a download): a temporary file beside `path` (mode 0600) takes the
// writes, `restart` empties it again, and `commit` flushes it to disk and
// renames it over `path` durably. Dropped without a commit, or after a
// failed one, it removes the temporary file and leaves `path` untouched.
// Every failure raises std::filesystem::filesystem_error.
class AtomicFileWriter {
 public:
  explicit AtomicFileWriter(std::string path);
  ~AtomicFileWriter();
  AtomicFileWriter(const AtomicFileWriter&) = delete;
  AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;

  void write(const std::uint8_t* data, std::size_t size);
  // Drops everything written so far.
  void restart();
  void commit();
  // Bytes written since the start or the last restart.
  std::uint64_t written() const { return written_; }
  const std::string& temporaryPath() const { return temporary_; }

 private:
  void discard();
  std::string path_;
  std::string temporary_;
  int fd_ = -1;
  std::uint64_t written_ = 0;
};

// Tests inject write failures here: the hook runs before every
// writeFileAtomically (and at the start of every AtomicFileWriter) and may
// throw in its place (empty: none).
void setWriteFaultForTests(std::function<void(const std::string& path)> hook);

// The whole file, or nullopt when it does not exist; raises
// std::filesystem::filesystem_error when it exists but cannot be read.
std::optional<std::string> readFileIfExists(const std::string& path);

}  // namespace vellari
