#include "utils/file.h"
#include "utils/file_unchanged.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

namespace vellari {

namespace {

namespace fs = std::filesystem;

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
  if (auto& hook = writeFault()) hook(path);
  fs::path target(path);
  std::string dir = target.parent_path().empty() ? std::string(".") : target.parent_path().string();
  std::string tmpl = dir + "/." + target.filename().string() + ".tmp-XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = ::mkostemp(name.data(), O_CLOEXEC);  // created 0600
  if (fd < 0) throwErrno("cannot create temporary file", tmpl, errno);
  std::string tmp(name.data());
  auto fail = [&](const char* what) {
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
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) fail("cannot flush file");
  int closed = ::close(fd);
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

void AtomicFileWriter::discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
  temporary_.clear();
}

void AtomicFileWriter::write(const std::uint8_t* data, std::size_t size) {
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
  if (written_ > kWritebackLag && written_ - kWritebackLag > settled_) {
    const std::uint64_t upTo = written_ - kWritebackLag;
    ::sync_file_range(fd_, static_cast<off_t>(settled_), static_cast<off_t>(upTo - settled_),
                      SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
    settled_ = upTo;
  }
#endif
  handedOn_ = written_;
}

void AtomicFileWriter::restart() {
  if (fd_ < 0) throwErrno("cannot write file", path_, EBADF);
  if (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) != 0) throwErrno("cannot write file", path_, errno);
  written_ = 0;
  handedOn_ = 0;
  settled_ = 0;
}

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
  temporary_.clear();
  fs::path target(path_);
  std::string dir = target.parent_path().empty() ? std::string(".") : target.parent_path().string();
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

namespace {

// BackgroundAtomicFileWriter: the size of a piece, and how many wait at most.
constexpr std::size_t kBackgroundPiece = 1u << 20;
constexpr std::size_t kBackgroundWaiting = 4;

}  // namespace

// The pieces on their way to the writing thread, and what it reports back.
struct BackgroundAtomicFileWriter::Queue {
  std::mutex lock;
  std::condition_variable changed;
  std::deque<std::vector<std::uint8_t>> waiting;
  // Emptied pieces, given back for the next ones.
  std::vector<std::vector<std::uint8_t>> spare;
  bool writing = false;
  bool stopping = false;
  std::exception_ptr failure;
  std::thread thread;
};

BackgroundAtomicFileWriter::BackgroundAtomicFileWriter(std::string path)
    : file_(std::move(path)), queue_(std::make_unique<Queue>()) {}

BackgroundAtomicFileWriter::~BackgroundAtomicFileWriter() { stop(); }

void BackgroundAtomicFileWriter::stop() {
  {
    std::lock_guard<std::mutex> hold(queue_->lock);
    queue_->stopping = true;
  }
  queue_->changed.notify_all();
  if (queue_->thread.joinable()) queue_->thread.join();
}

void BackgroundAtomicFileWriter::write(const std::uint8_t* data, std::size_t size) {
  {
    std::lock_guard<std::mutex> hold(queue_->lock);
    if (queue_->failure) std::rethrow_exception(queue_->failure);
  }
  while (size > 0) {
    if (filling_.capacity() < kBackgroundPiece) filling_.reserve(kBackgroundPiece);
    const std::size_t take = std::min(size, kBackgroundPiece - filling_.size());
    filling_.insert(filling_.end(), data, data + take);
    data += take;
    size -= take;
    if (filling_.size() == kBackgroundPiece) handOn();
  }
}

void BackgroundAtomicFileWriter::handOn() {
  Queue& q = *queue_;
  std::unique_lock<std::mutex> hold(q.lock);
  q.changed.wait(hold, [&] { return q.failure || q.waiting.size() < kBackgroundWaiting; });
  if (q.failure) std::rethrow_exception(q.failure);
  if (!q.thread.joinable()) {
    try {
      q.thread = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      // No thread to be had: the piece is written here.
      hold.unlock();
      file_.write(filling_.data(), filling_.size());
      filling_.clear();
      return;
    }
  }
  q.waiting.push_back(std::move(filling_));
  filling_ = std::vector<std::uint8_t>();
  if (!q.spare.empty()) {
    filling_ = std::move(q.spare.back());
    q.spare.pop_back();
  }
  hold.unlock();
  q.changed.notify_all();
}

// The writing thread: the pieces in their order, until the writer goes.
void BackgroundAtomicFileWriter::run() {
  Queue& q = *queue_;
  std::unique_lock<std::mutex> hold(q.lock);
  for (;;) {
    q.changed.wait(hold, [&] { return q.stopping || !q.waiting.empty(); });
    // Dropped: what still waits is of no use.
    if (q.stopping) return;
    std::vector<std::uint8_t> piece = std::move(q.waiting.front());
    q.waiting.pop_front();
    q.writing = true;
    const bool failed = q.failure != nullptr;
    hold.unlock();
    std::exception_ptr failure;
    if (!failed) {
      try {
        file_.write(piece.data(), piece.size());
      } catch (...) {
        failure = std::current_exception();
      }
    }
    piece.clear();
    hold.lock();
    if (failure) q.failure = failure;
    q.writing = false;
    q.spare.push_back(std::move(piece));
    q.changed.notify_all();
  }
}

// Waits until every piece handed on is written; raises a failure of one.
void BackgroundAtomicFileWriter::settle() {
  Queue& q = *queue_;
  std::unique_lock<std::mutex> hold(q.lock);
  q.changed.wait(hold, [&] { return q.waiting.empty() && !q.writing; });
  if (q.failure) std::rethrow_exception(q.failure);
}

void BackgroundAtomicFileWriter::restart() {
  settle();
  filling_.clear();
  file_.restart();
}

void BackgroundAtomicFileWriter::commit() {
  settle();
  file_.write(filling_.data(), filling_.size());
  filling_.clear();
  file_.commit();
}

std::optional<std::string> readFileIfExists(const std::string& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    if (ec) throw fs::filesystem_error("cannot check file", path, ec);
    return std::nullopt;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) throwErrno("cannot open file", path, errno);
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) throwErrno("cannot read file", path, errno);
  return ss.str();
}

bool holdsAsWritten(const std::string& path, const std::string& text) {
  try {
    std::error_code ec;
    fs::file_status status = fs::symlink_status(path, ec);
    if (ec || !fs::is_regular_file(status)) return false;
    if ((status.permissions() & fs::perms::mask) != (fs::perms::owner_read | fs::perms::owner_write)) return false;
    if (fs::file_size(path, ec) != text.size() || ec) return false;
    return readFileIfExists(path) == text;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace vellari
