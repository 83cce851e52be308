// Whole-file reads and crash-safe replacements of the app's own files.
#pragma once

#include "utils/piece_writer.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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
// Where the system allows it (Linux), the file goes out to disk while it
// grows: each few MiB written are handed to writeback at once, and a write
// waits for the pieces written well before it, so that few pages stay dirty
// and the flush of a commit finds little left to do.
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
  void writeBack();
  std::string path_;
  std::string temporary_;
  int fd_ = -1;
  std::uint64_t written_ = 0;
  // The file's bytes before these have been handed to writeback, and those
  // before `settled_` are on disk (as far as the system told).
  std::uint64_t handedOn_ = 0;
  std::uint64_t settled_ = 0;
};

// An AtomicFileWriter written on a thread of its own while the caller goes
// on (a BackgroundPieceWriter: pieces of a MiB, a failure raised by a later
// write, `restart` or `commit`, and by every call after it). `commit` waits
// for every piece, writes what is left, then flushes and renames as
// AtomicFileWriter::commit does. One caller thread only.
class BackgroundAtomicFileWriter {
 public:
  explicit BackgroundAtomicFileWriter(std::string path);
  BackgroundAtomicFileWriter(const BackgroundAtomicFileWriter&) = delete;
  BackgroundAtomicFileWriter& operator=(const BackgroundAtomicFileWriter&) = delete;

  void write(const std::uint8_t* data, std::size_t size);
  void restart();
  void commit();
  const std::string& temporaryPath() const { return file_.temporaryPath(); }

 private:
  AtomicFileWriter file_;
  // Declared after the file: its thread stops before the file goes.
  BackgroundPieceWriter pieces_;
};

// Tests inject write failures here: the hook runs before every
// writeFileAtomically (and at the start of every AtomicFileWriter) and may
// throw in its place (empty: none).
void setWriteFaultForTests(std::function<void(const std::string& path)> hook);

// The whole file, or nullopt when it does not exist; raises
// std::filesystem::filesystem_error when it exists but cannot be read.
std::optional<std::string> readFileIfExists(const std::string& path);

}  // namespace vellari
