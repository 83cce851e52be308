/*
 * Reads an upload as one run of bytes: a prefix held in memory, then a local file, masked if the
 * source has a mask. An UploadSource only names these pieces; an UploadReader opens the file once,
 * fixes the total size and serves reads by position over the joined range. Regular files are read
 * with pread, which needs no shared file offset; for other files streamed_ counts the bytes taken,
 * and reads must follow it.
 */
#include "net/upload_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>

namespace vellari {

namespace {

// An error of 0 is reported as EIO, so the exception never carries a code that means success.
[[noreturn]] void uploadFileError(const char* what, const std::filesystem::path& path, int error) {
  throw std::filesystem::filesystem_error(what, path, std::error_code(error ? error : EIO, std::generic_category()));
}

}  // namespace

UploadSource::UploadSource(std::filesystem::path path) : path_(std::move(path)) {}

UploadSource::UploadSource(std::filesystem::path path, std::string prefix, std::shared_ptr<const UploadMask> mask)
    : path_(std::move(path)), prefix_(std::make_shared<const std::string>(std::move(prefix))), mask_(std::move(mask)) {}

std::uint64_t UploadSource::size() const { return prefix_->size() + std::filesystem::file_size(path_); }

UploadReader::UploadReader(UploadSource source) : source_(std::move(source)) {
  const auto& path = source_.path();
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) uploadFileError("cannot open the file", path, errno);
  struct stat st {};
  if (::fstat(fd_, &st) != 0) {
    // close may change errno, so the cause is saved first. The destructor does not run when the
    // constructor throws, so the descriptor is closed here.
    const int error = errno;
    ::close(fd_);
    fd_ = -1;
    uploadFileError("cannot read the file", path, error);
  }
  regular_ = S_ISREG(st.st_mode);
  size_ = regular_ ? source_.prefix().size() + static_cast<std::uint64_t>(st.st_size)
                   : std::numeric_limits<std::uint64_t>::max();
}

UploadReader::~UploadReader() {
  if (fd_ >= 0) ::close(fd_);
}

std::size_t UploadReader::read(std::uint64_t position, std::uint8_t* out, std::size_t n) {
  if (position >= size_ || n == 0) return 0;
  // The check above keeps the subtraction from wrapping.
  n = static_cast<std::size_t>(std::min<std::uint64_t>(n, size_ - position));
  std::size_t done = 0;
  const std::string& prefix = source_.prefix();
  if (position < prefix.size()) {
    done = std::min<std::size_t>(n, prefix.size() - static_cast<std::size_t>(position));
    std::memcpy(out, prefix.data() + position, done);
  }
  // Where in the file the reading starts. With a prefix of 10 bytes, position 4 and n 20, done is
  // 6 and fileStart is 4 + 6 - 10 = 0; from position 15, done is 0 and fileStart is 5.
  const std::uint64_t fileStart = position + done - prefix.size();
  std::size_t fromFile = 0;
  if (!regular_ && fileStart != streamed_) {
    uploadFileError("a stream is read in order only", source_.path(), ESPIPE);
  }
  while (done + fromFile < n) {
    ssize_t got = regular_ ? ::pread(fd_, out + done + fromFile, n - done - fromFile,
                                     static_cast<off_t>(fileStart + fromFile))
                           : ::read(fd_, out + done + fromFile, n - done - fromFile);
    if (got < 0) {
      if (errno == EINTR) continue;
      uploadFileError("cannot read the file", source_.path(), errno);
    }
    if (got == 0) break;  // the file became shorter
    fromFile += static_cast<std::size_t>(got);
  }
  if (!regular_) streamed_ += fromFile;
  // The mask gets the position in the file, not in the upload, so the prefix's length does not
  // shift it. The prefix itself is not masked.
  if (fromFile > 0 && source_.mask()) source_.mask()->apply(fileStart, out + done, fromFile);
  return done + fromFile;
}

std::string UploadReader::readExactly(std::uint64_t position, std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = read(position, reinterpret_cast<std::uint8_t*>(out.data()), n);
  if (got != n) uploadFileError("the file ended sooner than expected", source_.path(), EIO);
  return out;
}

}  // namespace vellari
