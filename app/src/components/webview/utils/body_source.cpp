/*
 * Supplies the bytes of an answer from memory or from an open file, behind the one BodySource
 * interface. The factories near the end pick the kind of body, and the server then pulls ranges
 * through read. File bodies share ownership of the OpenFile, so its descriptor outlives each body
 * reading from it. Disk reads go through preadExactly, which either fills the whole range or
 * throws.
 */
#include "components/webview/utils/body_source.h"

#include "components/webview/utils/file_body_fd.h"
#include "utils/cipher_constants.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <unistd.h>

namespace vellari {

// The header repeats this limit as a plain number; the build stops if it and the cipher's own
// constant ever differ.
static_assert(kFullCipherMaxStoredSize == static_cast<std::int64_t>(cipher::kLargestFullCipher));

namespace {

class MemoryBody final : public BodySource {
 public:
  explicit MemoryBody(std::shared_ptr<const Bytes> bytes) : bytes_(std::move(bytes)) {}
  std::int64_t size() const override { return static_cast<std::int64_t>(bytes_->size()); }
  void read(std::int64_t offset, std::uint8_t* out, std::size_t length) const override {
    // Nothing is checked here: the caller keeps offset + length within size().
    std::memcpy(out, bytes_->data() + offset, length);
  }
  const std::uint8_t* data() const override { return bytes_->data(); }

 private:
  std::shared_ptr<const Bytes> bytes_;
};

void preadExactly(int fd, std::int64_t offset, std::uint8_t* out, std::size_t length) {
  while (length > 0) {
    // A positioned read leaves the descriptor's file offset alone, so bodies sharing one open file
    // do not disturb each other.
    ssize_t n = ::pread(fd, out, length, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("page file read failed: ") + std::strerror(errno));
    }
    // Zero means end of file; without this throw the loop would never end on a file that shrank.
    if (n == 0) throw std::runtime_error("page file read failed: the file is shorter than it was");
    out += n;
    offset += n;
    length -= static_cast<std::size_t>(n);
  }
}

class DiskFileBody : public BodySource {
 public:
  DiskFileBody(std::shared_ptr<const OpenFile> file, std::int64_t size)
      : file_(std::move(file)), fd_(file_->fd()), size_(size) {}
  std::int64_t size() const override { return size_; }
  void read(std::int64_t offset, std::uint8_t* out, std::size_t length) const override {
    preadExactly(fd_, offset, out, length);
  }
  // The descriptor when the file's bytes are the body's bytes.
  virtual int plainDescriptor() const { return fd_; }

 protected:
  // Must stay declared before fd_, whose initialiser reads the descriptor through it.
  std::shared_ptr<const OpenFile> file_;
  int fd_;
  std::int64_t size_;
};

constexpr std::int64_t kMaskedSpan = static_cast<std::int64_t>(cipher::kMaskSpan);

// The masking of the byte cipher depends only on each byte's position in the
// whole file, so a slice is unmasked on its own.
class MaskedFileBody final : public DiskFileBody {
 public:
  MaskedFileBody(std::shared_ptr<const OpenFile> file, std::int64_t size, std::string secret)
      : DiskFileBody(std::move(file), size), secret_(std::move(secret)) {}
  void read(std::int64_t offset, std::uint8_t* out, std::size_t length) const override {
    preadExactly(fd_, offset, out, length);
    const std::int64_t end = offset + static_cast<std::int64_t>(length);
    const std::int64_t keyLen = static_cast<std::int64_t>(secret_.size());
    // The key index is the position in the file, not in the slice. With a 1024-byte span, a read
    // of 100 bytes at 1000 unmasks 1000 to 1023, which are out[0] to out[23].
    for (std::int64_t i = offset; i < std::min(end, kMaskedSpan); ++i) {
      out[i - offset] ^= static_cast<std::uint8_t>(secret_[i % keyLen]) ^ cipher::kHeadMask;
    }
    for (std::int64_t i = std::max(offset, size_ - kMaskedSpan); i < end; ++i) {
      out[i - offset] ^= static_cast<std::uint8_t>(secret_[i % keyLen]) ^ cipher::kTailMask;
    }
  }
  // Keeps the listener from sending the masked bytes straight from the file, so it goes through
  // read instead.
  int plainDescriptor() const override { return -1; }

 private:
  std::string secret_;
};

}  // namespace

std::shared_ptr<BodySource> memoryBody(std::shared_ptr<const Bytes> bytes) {
  return std::make_shared<MemoryBody>(std::move(bytes));
}

std::shared_ptr<BodySource> memoryBody(const std::string& text) {
  return memoryBody(std::make_shared<const Bytes>(text.begin(), text.end()));
}

int plainFileDescriptor(const BodySource& body) {
  auto* file = dynamic_cast<const DiskFileBody*>(&body);
  return file ? file->plainDescriptor() : -1;
}

OpenFile::~OpenFile() { ::close(fd_); }

std::shared_ptr<BodySource> fileBody(std::shared_ptr<const OpenFile> file, std::int64_t size) {
  return std::make_shared<DiskFileBody>(std::move(file), size);
}

std::shared_ptr<BodySource> maskedFileBody(std::shared_ptr<const OpenFile> file, std::int64_t size,
                                           std::string secret) {
  // An empty secret would make the key index a modulo by zero, and the size floor keeps the head
  // and tail spans apart.
  if (secret.empty() || size <= kFullCipherMaxStoredSize) throw std::runtime_error("decrypt bytes error");
  return std::make_shared<MaskedFileBody>(std::move(file), size, std::move(secret));
}

Bytes readWholeFile(int fd, std::int64_t size) {
  Bytes bytes(static_cast<std::size_t>(size));
  preadExactly(fd, 0, bytes.data(), bytes.size());
  return bytes;
}

Bytes readRange(const BodySource& body, std::int64_t offset, std::size_t length) {
  Bytes out(length);
  if (length > 0) body.read(offset, out.data(), length);
  return out;
}

}  // namespace vellari
