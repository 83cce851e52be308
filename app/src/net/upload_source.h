// The content of an upload that comes from a local file: bytes kept in memory
// before it (an envelope's header), then the file's bytes, each passed
// through a mask that depends only on its position in the file. A masked
// file is sent without a masked copy of it ever being written: whoever
// sends a piece reads that piece of the file and masks it on the way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace vellari {

// A transformation of a file's bytes in which every byte's result depends
// only on the byte and its position in the file (a keystream mask), so that
// any piece of the file can be transformed without the bytes before it.
class UploadMask {
 public:
  UploadMask() = default;
  virtual ~UploadMask() = default;
  UploadMask(const UploadMask&) = delete;
  UploadMask& operator=(const UploadMask&) = delete;

  // Transforms in place the `n` bytes `data` that stand at `position` of the
  // file. Called from any thread, for pieces in any order.
  virtual void apply(std::uint64_t position, std::uint8_t* data, std::size_t n) const = 0;
};

// What an upload sends: `prefix`, then the file at `path`, through `mask`
// when there is one. Cheap to copy (the prefix and the mask are shared). A
// plain path converts to the source of that file as it is.
class UploadSource {
 public:
  UploadSource() = default;
  UploadSource(std::filesystem::path path);  // NOLINT: a path is the plain file
  UploadSource(const std::string& path) : UploadSource(std::filesystem::path(path)) {}
  UploadSource(const char* path) : UploadSource(std::filesystem::path(path)) {}
  UploadSource(std::filesystem::path path, std::string prefix, std::shared_ptr<const UploadMask> mask);

  const std::filesystem::path& path() const { return path_; }
  const std::string& prefix() const { return *prefix_; }
  const std::shared_ptr<const UploadMask>& mask() const { return mask_; }
  // True when the source is the file's bytes unchanged.
  bool isPlainFile() const { return prefix_->empty() && !mask_; }
  // The prefix's length and the file's current length. Throws
  // std::filesystem::filesystem_error when the file cannot be read.
  std::uint64_t size() const;

 private:
  std::filesystem::path path_;
  std::shared_ptr<const std::string> prefix_ = std::make_shared<const std::string>();
  std::shared_ptr<const UploadMask> mask_;
};

// A source opened for reading at any position. The file stays open (and so
// its length as it was at the opening) until the reader is destroyed.
class UploadReader {
 public:
  // Throws std::filesystem::filesystem_error when the file cannot be opened.
  // A file that is not a regular file (a pipe) is read in order only, and
  // its size is unknown.
  explicit UploadReader(UploadSource source);
  ~UploadReader();
  UploadReader(const UploadReader&) = delete;
  UploadReader& operator=(const UploadReader&) = delete;

  const UploadSource& source() const { return source_; }
  // The prefix and the file's length at the opening; the largest number for
  // a file that is not a regular file.
  std::uint64_t size() const { return size_; }
  bool isRegularFile() const { return regular_; }
  // Copies up to `n` bytes of the source from `position` on into `out` and
  // gives their count: fewer only at the end, 0 at or after it (or when the
  // file has become shorter than it was). Throws
  // std::filesystem::filesystem_error when the file cannot be read.
  std::size_t read(std::uint64_t position, std::uint8_t* out, std::size_t n);
  // Exactly the `n` bytes from `position` on; throws
  // std::filesystem::filesystem_error when the source ends sooner.
  std::string readExactly(std::uint64_t position, std::size_t n);

 private:
  UploadSource source_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
  bool regular_ = true;
  std::uint64_t streamed_ = 0;
};

}  // namespace vellari
