/*
 * Replaces files so that the target path shows either its old content or the complete new one, and
 * reads and compares files. New bytes go to a temporary file in the target's directory, are
 * flushed and then renamed over the target. writeFileAtomically does this in one call.
 * AtomicFileWriter takes the bytes in pieces and replaces the target only on commit(); destroyed
 * without it, it deletes the temporary file. BackgroundAtomicFileWriter passes its pieces through
 * pieces_ to such a writer.
 */
#include "utils/file.h"
#include "utils/file_unchanged.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <filesystem>
#include <functional>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>
#include <vector>

namespace vellari {

namespace {

namespace fs = std::filesystem;

// Takes the error number as an argument so that a caller can save errno before cleaning up.
[[noreturn]] void throwErrno(const char* what, const std::string& path, int err) {
  throw fs::filesystem_error(what, path, std::error_code(err, std::generic_category()));
}

// AtomicFileWriter's writeback: every kWritebackStep bytes go to disk as
// soon as they are written, and a write waits for those more than
// kWritebackLag bytes behind the end.
constexpr std::uint64_t kWritebackStep = 8u << 20;
#ifdef __linux__
constexpr std::uint64_t kWritebackLag = 16u << 20;
#endif

std::function<void(const std::string&)>& writeFault() {
  static std::function<void(const std::string&)> hook;
  return hook;
}

}  // namespace

void setWriteFaultForTests(std::function<void(const std::string& path)> hook) { writeFault() = std::move(hook); }

void writeFileAtomically(const std::string& path, const std::string& bytes) {
  // Runs before anything is created, so a hook that throws leaves no temporary file behind.
  if (auto& hook = writeFault()) hook(path);
  fs::path target(path);
  // A bare file name has an empty parent, which stands for the current directory. The temporary
  // file must share the target's directory because rename cannot cross file systems: "data/a.json"
  // is written as "data/.a.json.tmp-" plus six generated characters.
  std::string dir = target.parent_path().empty() ? std::string(".") : target.parent_path().string();
  std::string tmpl = dir + "/." + target.filename().string() + ".tmp-XXXXXX";
  // mkostemp writes the chosen name into its argument, so it needs a writable, null-terminated
  // buffer.
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = ::mkostemp(name.data(), O_CLOEXEC);  // created 0600
  if (fd < 0) throwErrno("cannot create temporary file", tmpl, errno);
  std::string tmp(name.data());
  auto fail = [&](const char* what) {
    // Saved first, because close and unlink may overwrite errno.
    int err = errno;
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    throwErrno(what, path, err);
  };
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("cannot write file");
    }
    // write may take fewer bytes than asked, so the loop goes on from where it stopped.
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // The content must be on disk before the rename, or a crash could leave the target's name on an
  // incomplete file.
  if (::fsync(fd) != 0) fail("cannot flush file");
  int closed = ::close(fd);
  // Cleared even when close failed, so that fail() does not close a descriptor number that may
  // already belong to another file.
  fd = -1;
  if (closed != 0) fail("cannot close file");
  if (::rename(tmp.c_str(), path.c_str()) != 0) fail("cannot replace file");
  // The rename itself must reach the disk too, or a crash may bring back the
  // old name (or none). A failure here loses nothing already written.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

AtomicFileWriter::AtomicFileWriter(std::string path) : path_(std::move(path)) {
  if (auto& hook = writeFault()) hook(path_);
  fs::path target(path_);
  std::string dir = target.parent_path().empty() ? std::string(".") : target.parent_path().string();
  std::string tmpl = dir + "/." + target.filename().string() + ".tmp-XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  fd_ = ::mkostemp(name.data(), O_CLOEXEC);  // created 0600
  if (fd_ < 0) throwErrno("cannot create temporary file", tmpl, errno);
  temporary_ = name.data();
}

AtomicFileWriter::~AtomicFileWriter() { discard(); }

// Can be called repeatedly: both fields are reset, and after a successful commit() nothing is left
// for it to close or delete.
void AtomicFileWriter::discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
  temporary_.clear();
}

void AtomicFileWriter::write(const std::uint8_t* data, std::size_t size) {
  // The descriptor is negative after a commit or a discard, so a late write is refused with EBADF.
  if (fd_ < 0) throwErrno("cannot write file", path_, EBADF);
  while (size > 0) {
    ssize_t n = ::write(fd_, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      throwErrno("cannot write file", path_, errno);
    }
    data += n;
    size -= static_cast<std::size_t>(n);
    written_ += static_cast<std::uint64_t>(n);
  }
  if (written_ - handedOn_ >= kWritebackStep) writeBack();
}

// Failures here are not the write's: the flush of the commit reports them.
void AtomicFileWriter::writeBack() {
#ifdef __linux__
  ::sync_file_range(fd_, static_cast<off_t>(handedOn_), static_cast<off_t>(written_ - handedOn_),
                    SYNC_FILE_RANGE_WRITE);
  // The first comparison keeps the unsigned subtraction from wrapping below zero. With 24 MiB
  // written, upTo is 8 MiB and the call waits for the first 8 MiB; at 16 MiB it does not wait yet.
  // This bounds how much the final flush has left to do.
  if (written_ > kWritebackLag && written_ - kWritebackLag > settled_) {
    const std::uint64_t upTo = written_ - kWritebackLag;
    ::sync_file_range(fd_, static_cast<off_t>(settled_), static_cast<off_t>(upTo - settled_),
                      SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
    settled_ = upTo;
  }
#endif
  // Also advanced where nothing is handed to the disk, so the next step is counted from here.
  handedOn_ = written_;
}

void AtomicFileWriter::restart() {
  if (fd_ < 0) throwErrno("cannot write file", path_, EBADF);
  // Truncating does not move the file offset; without the seek, the next write would leave a gap
  // of zeros at the front.
  if (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) != 0) throwErrno("cannot write file", path_, errno);
  written_ = 0;
  handedOn_ = 0;
  settled_ = 0;
}

// Flush, close and rename must run in this order. A failure up to the rename deletes the temporary
// file and leaves the target as it was.
void AtomicFileWriter::commit() {
  if (fd_ < 0) throwErrno("cannot write file", path_, EBADF);
  auto fail = [&](const char* what) {
    int err = errno;
    discard();
    throwErrno(what, path_, err);
  };
  if (::fsync(fd_) != 0) fail("cannot flush file");
  int closed = ::close(fd_);
  fd_ = -1;
  if (closed != 0) fail("cannot close file");
  if (::rename(temporary_.c_str(), path_.c_str()) != 0) fail("cannot replace file");
  // The temporary name is gone after the rename; clearing it keeps the destructor from unlinking
  // that path.
  temporary_.clear();
  fs::path target(path_);
  std::string dir = target.parent_path().empty() ? std::string(".") : target.parent_path().string();
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

BackgroundAtomicFileWriter::BackgroundAtomicFileWriter(std::string path)
    : file_(std::move(path)), pieces_([this](const std::uint8_t* data, std::size_t size) { file_.write(data, size); }) {}

void BackgroundAtomicFileWriter::write(const std::uint8_t* data, std::size_t size) { pieces_.write(data, size); }

void BackgroundAtomicFileWriter::restart() {
  // Dropped before the file is emptied, so that no earlier piece is written into the new content.
  pieces_.drop();
  file_.restart();
}

void BackgroundAtomicFileWriter::commit() {
  // The pieces must reach file_ before it is flushed and closed, since it refuses writes after its
  // commit.
  pieces_.finish();
  file_.commit();
}

std::optional<std::string> readFileIfExists(const std::string& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    // exists() also answers false when it cannot tell, for example on a denied directory; only a
    // clear ec means the file is missing.
    if (ec) throw fs::filesystem_error("cannot check file", path, ec);
    return std::nullopt;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) throwErrno("cannot open file", path, errno);
  std::ostringstream ss;
  ss << in.rdbuf();
  // Only the input stream is checked: an empty file sets the fail bit on ss, which is harmless and
  // gives an empty string.
  if (in.bad()) throwErrno("cannot read file", path, errno);
  return ss.str();
}

bool holdsAsWritten(const std::string& path, const std::string& text) {
  try {
    std::error_code ec;
    // Does not follow links, so a symbolic link gives false even when its target holds the text.
    fs::file_status status = fs::symlink_status(path, ec);
    if (ec || !fs::is_regular_file(status)) return false;
    // The mode must be exactly 0600, the one mkostemp gives the files written above.
    if ((status.permissions() & fs::perms::mask) != (fs::perms::owner_read | fs::perms::owner_write)) return false;
    if (fs::file_size(path, ec) != text.size() || ec) return false;
    // Read last, after the cheaper checks. A file that vanished meanwhile yields nullopt, which
    // never equals the text.
    return readFileIfExists(path) == text;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace vellari
