// The bytes of a loopback answer, read by range: the server asks only for the
// bytes it is about to send, so a range of a large page file never brings the
// rest of the file into memory.
#pragma once

#include "utils/json_types.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vellari {

class BodySource {
 public:
  virtual ~BodySource() = default;
  BodySource() = default;
  BodySource(const BodySource&) = delete;
  BodySource& operator=(const BodySource&) = delete;

  virtual std::int64_t size() const = 0;
  // Copies `length` bytes from `offset` into `out`. The range lies within
  // size(). Throws std::runtime_error when the bytes cannot be read (the file
  // shrank or the disk failed).
  virtual void read(std::int64_t offset, std::uint8_t* out, std::size_t length) const = 0;
  // The bytes in memory, or nullptr when they are read on demand.
  virtual const std::uint8_t* data() const { return nullptr; }
};

// Bytes already in memory (shared, so a cached packaged file is never copied).
std::shared_ptr<BodySource> memoryBody(std::shared_ptr<const Bytes> bytes);
std::shared_ptr<BodySource> memoryBody(const std::string& text);

// An open file, closed when the last of its holders lets it go: the page-file
// route keeps a file open between the requests of its ranges, and every
// answer under way holds it too.
class OpenFile {
 public:
  // Takes ownership of `fd`.
  explicit OpenFile(int fd) : fd_(fd) {}
  ~OpenFile();
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// The first `size` bytes of an open file, read with positioned reads.
std::shared_ptr<BodySource> fileBody(std::shared_ptr<const OpenFile> file, std::int64_t size);

// A page file that the byte cipher stored masked (larger than the full
// cipher's limit): read like fileBody, with the masking of the first and the
// last KiB undone on the bytes read. Throws
// std::runtime_error("decrypt bytes error") for an empty secret (as the
// whole-file routine does) and for a file of at most
// kFullCipherMaxStoredSize bytes, which is not masked.
std::shared_ptr<BodySource> maskedFileBody(std::shared_ptr<const OpenFile> file, std::int64_t size,
                                           std::string secret);

// The largest file the byte cipher writes in full-cipher form: 512 KiB of
// plain text plus one block of padding. Larger files are masked.
constexpr std::int64_t kFullCipherMaxStoredSize = 524288 + 16;

// Reads the whole of an open file (for full-cipher files, which are small).
Bytes readWholeFile(int fd, std::int64_t size);

// Copies `length` bytes of `body` from `offset` into a new buffer.
Bytes readRange(const BodySource& body, std::int64_t offset, std::size_t length);

}  // namespace vellari
