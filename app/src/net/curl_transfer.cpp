// libcurl's multi interface on an io_context.
//
// curl tells us which sockets it wants to watch (CURLMOPT_SOCKETFUNCTION) and
// when it wants to be woken (CURLMOPT_TIMERFUNCTION); we watch them with asio
// descriptors and a steady_timer and hand readiness back through
// curl_multi_socket_action. asio's epoll reactor is edge-triggered and curl
// reads at most one buffer per call, so before every wait the socket is
// polled once: a socket that is still ready is served again at once instead
// of waiting for an edge that will not come.
#include "net/curl_transfer.h"

#include "net/http_cancel_state.h"
#include "net/http_token.h"
#include "net/http_url.h"
#include "net/upload_source.h"
#include "utils/text.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <curl/curl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <map>
#include <mutex>
#include <system_error>
#include <vector>

namespace vellari::detail {
namespace {

using Clock = std::chrono::steady_clock;

constexpr long kReceiveBufferSize = 256L * 1024;
// The buffer of a download saved to a file (a stdio buffer: curl's pieces
// would otherwise reach the file in 4 KiB and 12 KiB writes).
constexpr std::size_t kSaveBufferSize = 1u << 20;
// The most a sink's pieces are gathered to (ByteSink::gatherUpTo).
constexpr std::size_t kLargestSinkPiece = 16u << 20;
constexpr std::uint64_t kLargestReservation = 8ULL << 30;

class CurlEngine;

// Set by tests only, before their requests (see setTrustedCaFileForTests).
std::string& trustedCaFileForTests() {
  static std::string path;
  return path;
}

// The open file behind a descriptor number: the number alone is reused as
// soon as a descriptor is closed.
struct SocketIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const SocketIdentity&) const = default;
};

std::optional<SocketIdentity> identityOf(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return SocketIdentity{st.st_dev, st.st_ino};
}

void ensureCurlGlobal() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string trim(std::string_view s) { return std::string(trimAscii(s)); }

// A multipart part streamed from a source (curl_mime_data_cb).
struct PartReader {
  explicit PartReader(UploadSource source) : reader(std::move(source)) {}
  UploadReader reader;
  std::uint64_t pos = 0;
  bool broken = false;
};

// One exchange. Owned by the awaiting coroutine and, while curl works on it,
// by the engine.
struct Transfer {
  explicit Transfer(asio::any_io_executor exec) : doneSignal(exec, Clock::time_point::max()) {}
  ~Transfer() { releaseCurl(); }

  void releaseCurl() {
    if (easy) curl_easy_cleanup(easy);
    easy = nullptr;
    if (mime) curl_mime_free(mime);
    mime = nullptr;
    if (headerList) curl_slist_free_all(headerList);
    headerList = nullptr;
    upload.reset();
    partReaders.clear();
    if (out) std::fclose(out);
    out = nullptr;
  }

  CurlEngine* engine = nullptr;
  CURL* easy = nullptr;
  curl_mime* mime = nullptr;
  curl_slist* headerList = nullptr;
  TransferRequest request;
  BytesBody bytes;  // keeps the posted bytes alive

  // Streamed upload: the source is read (and masked) piece by piece as curl
  // asks for it, from wherever curl last sought to.
  std::unique_ptr<UploadReader> upload;
  std::uint64_t uploadStart = 0;
  std::uint64_t uploadLength = 0;
  std::uint64_t uploadPos = 0;
  bool uploadBroken = false;
  // The multipart parts streamed from a source, each with its own position.
  std::vector<std::unique_ptr<PartReader>> partReaders;

  // Reply.
  HttpResponse response;
  std::vector<HttpHeaders::Entry> headerEntries;
  bool sinkDecided = false;
  bool toFile = false;
  bool toBuffer = false;
  bool toSink = false;
  bool sinkRefused = false;
  // curl hands the body over in pieces of at most 16 KiB. A sink that asks
  // for larger ones (ByteSink::gatherUpTo) gets them gathered up to that
  // size, each handed on at the latest when curl has done with the data of
  // one wake-up: a download written to a file then takes one write per
  // piece, not one per 16 KiB. The bytes taken from curl and not yet handed
  // to the sink.
  std::size_t sinkPiece = 0;
  std::vector<std::uint8_t> sinkPending;
  std::filesystem::path tempPath;
  std::FILE* out = nullptr;
  bool writeFailed = false;
  bool callbackFailed = false;

  // Receive time-out: the clock starts when the request is about to go out.
  std::optional<asio::steady_timer> idleTimer;
  Clock::time_point lastActivity{};
  // Bytes moved as curl last reported them: a body that curl sends from
  // memory passes no read callback, so progress is its only sign of life.
  curl_off_t sentSeen = 0;
  curl_off_t receivedSeen = 0;

  // Completion.
  asio::steady_timer doneSignal;
  bool done = false;
  CURLcode result = CURLE_OK;
  std::optional<HttpErrorKind> abortKind;
};

std::atomic<std::uint64_t> tempCounter{0};

// Hands the body bytes gathered so far to the sink. A refusal (or a throw)
// marks the transfer refused, and curl stops it at its next piece.
void deliverPending(Transfer& t) {
  if (t.sinkPending.empty()) return;
  if (!t.sinkRefused) {
    bool taken = false;
    try {
      taken = t.request.bodySink->write(t.sinkPending.data(), t.sinkPending.size());
    } catch (...) {
    }
    if (!taken) t.sinkRefused = true;
  }
  t.sinkPending.clear();
}

class CurlEngine : public asio::execution_context::service {
 public:
  using key_type = CurlEngine;
  static asio::execution_context::id id;

  explicit CurlEngine(asio::execution_context& ctx)
      : asio::execution_context::service(ctx),
        exec_(static_cast<asio::io_context&>(ctx).get_executor()),
        timer_(exec_) {
    // Register the descriptor service before this one, so that it outlives us
    // during the context's shutdown.
    asio::posix::stream_descriptor warmUp(exec_);
    ensureCurlGlobal();
    multi_ = curl_multi_init();
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &CurlEngine::onSocket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &CurlEngine::onTimer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  }

  ~CurlEngine() override { shutdown(); }

  void shutdown() override {
    if (!multi_) return;
    auto transfers = std::move(transfers_);
    transfers_.clear();
    for (auto& [easy, t] : transfers) {
      curl_multi_remove_handle(multi_, easy);
      t->done = true;
      t->engine = nullptr;
      t->releaseCurl();
      if (!t->tempPath.empty()) {
        std::error_code ec;
        std::filesystem::remove(t->tempPath, ec);
      }
    }
    curl_multi_cleanup(multi_);
    multi_ = nullptr;
    for (auto& [fd, s] : sockets_) {
      s->closed = true;
      s->desc.release();
    }
    sockets_.clear();
  }

  const asio::any_io_executor& executor() const { return exec_; }

  void add(const std::shared_ptr<Transfer>& t) {
    t->engine = this;
    transfers_[t->easy] = t;
    auto rc = curl_multi_add_handle(multi_, t->easy);
    if (rc != CURLM_OK) {
      transfers_.erase(t->easy);
      t->result = CURLE_FAILED_INIT;
      t->done = true;
    }
  }

  // Ends a running transfer with `kind`. Must not be called from inside a
  // curl callback.
  void abort(const std::shared_ptr<Transfer>& t, HttpErrorKind kind) {
    if (t->done) return;
    t->abortKind = kind;
    finish(t);
  }

  static int onCloseSocket(void* clientp, curl_socket_t fd) {
    auto* self = static_cast<CurlEngine*>(clientp);
    if (auto it = self->sockets_.find(fd); it != self->sockets_.end()) {
      it->second->closed = true;
      boost::system::error_code ec;
      it->second->desc.cancel(ec);
      it->second->desc.release();
      self->sockets_.erase(it);
    }
    return ::close(fd);
  }

 private:
  struct Socket {
    explicit Socket(const asio::any_io_executor& exec) : desc(exec) {}
    curl_socket_t fd = CURL_SOCKET_BAD;
    // Which open file the number stood for when the watch was made.
    std::optional<SocketIdentity> identity;
    asio::posix::stream_descriptor desc;
    int what = 0;
    bool readPending = false;
    bool writePending = false;
    bool closed = false;
  };

  void finish(const std::shared_ptr<Transfer>& t) {
    if (t->done) return;
    deliverPending(*t);
    t->done = true;
    if (t->easy) curl_multi_remove_handle(multi_, t->easy);
    transfers_.erase(t->easy);
    if (t->idleTimer) t->idleTimer->cancel();
    t->doneSignal.cancel();
  }

  void checkDone() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* easy = msg->easy_handle;
      CURLcode result = msg->data.result;
      auto it = transfers_.find(easy);
      if (it == transfers_.end()) continue;
      auto t = it->second;
      t->result = result;
      finish(t);
    }
  }

  void action(curl_socket_t fd, int mask) {
    if (!multi_) return;
    int running = 0;
    curl_multi_socket_action(multi_, fd, mask, &running);
    // What curl took in on this wake-up reaches the receivers now, not when
    // the next bytes arrive.
    std::vector<std::shared_ptr<Transfer>> holding;
    for (auto& [easy, t] : transfers_) {
      if (!t->sinkPending.empty()) holding.push_back(t);
    }
    for (auto& t : holding) deliverPending(*t);
    checkDone();
  }

  // Stops watching a socket: its waits end without effect and the reactor
  // forgets the descriptor (the descriptor itself stays open; curl owns it).
  void forget(std::map<curl_socket_t, std::shared_ptr<Socket>>::iterator it) {
    it->second->closed = true;
    it->second->what = 0;
    boost::system::error_code ec;
    it->second->desc.cancel(ec);
    it->second->desc.release();
    sockets_.erase(it);
  }

  static int onSocket(CURL*, curl_socket_t fd, int what, void* userp, void*) {
    auto* self = static_cast<CurlEngine*>(userp);
    auto it = self->sockets_.find(fd);
    if (what == CURL_POLL_REMOVE) {
      if (it != self->sockets_.end()) self->forget(it);
      return 0;
    }
    // curl closes some descriptors itself (those of the name resolver) and
    // may then hand over a new socket under the same number, even in the
    // same call. A watch made for the old one would never fire for the new
    // one, and the request would wait for its time-out.
    std::optional<SocketIdentity> identity = identityOf(fd);
    if (it != self->sockets_.end() && it->second->identity != identity) {
      self->forget(it);
      it = self->sockets_.end();
    }
    std::shared_ptr<Socket> s;
    if (it == self->sockets_.end()) {
      s = std::make_shared<Socket>(self->exec_);
      s->fd = fd;
      s->identity = identity;
      boost::system::error_code ec;
      s->desc.assign(fd, ec);
      if (ec) return -1;
      self->sockets_[fd] = s;
    } else {
      s = it->second;
    }
    s->what = what;
    self->arm(s);
    return 0;
  }

  void arm(const std::shared_ptr<Socket>& s) {
    if (s->closed) return;
    armOne(s, true);
    armOne(s, false);
  }

  void armOne(const std::shared_ptr<Socket>& s, bool read) {
    int want = read ? CURL_POLL_IN : CURL_POLL_OUT;
    bool& pending = read ? s->readPending : s->writePending;
    if (!(s->what & want) || pending) return;
    pending = true;
    auto handler = [this, s, read](boost::system::error_code ec) {
      (read ? s->readPending : s->writePending) = false;
      if (s->closed) return;
      int want = read ? CURL_POLL_IN : CURL_POLL_OUT;
      if (!ec && (s->what & want)) {
        action(s->fd, read ? CURL_CSELECT_IN : CURL_CSELECT_OUT);
      }
      arm(s);
    };
    pollfd p{s->fd, static_cast<short>(read ? POLLIN : POLLOUT), 0};
    if (::poll(&p, 1, 0) > 0) {
      asio::post(exec_, [handler] { handler({}); });
    } else {
      s->desc.async_wait(read ? asio::posix::descriptor_base::wait_read
                              : asio::posix::descriptor_base::wait_write,
                         handler);
    }
  }

  static int onTimer(CURLM*, long timeoutMs, void* userp) {
    auto* self = static_cast<CurlEngine*>(userp);
    if (timeoutMs < 0) {
      self->timer_.cancel();
      return 0;
    }
    self->timer_.expires_after(std::chrono::milliseconds(timeoutMs));
    self->timer_.async_wait([self](boost::system::error_code ec) {
      if (!ec) self->action(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
  }

  asio::any_io_executor exec_;
  asio::steady_timer timer_;
  CURLM* multi_ = nullptr;
  std::map<CURL*, std::shared_ptr<Transfer>> transfers_;
  std::map<curl_socket_t, std::shared_ptr<Socket>> sockets_;
};

asio::execution_context::id CurlEngine::id;

// ---- curl callbacks of one transfer ----

// The announced length of the reply body, when there is one.
std::optional<std::uint64_t> announcedLength(Transfer& t) {
  curl_off_t length = -1;
  if (curl_easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK || length < 0)
    return std::nullopt;
  return static_cast<std::uint64_t>(length);
}

// Room for the whole body at once, so that a large body is neither moved
// while it grows nor held twice. The announced length is only a hint: a
// length beyond kLargestReservation, or one that cannot be reserved, leaves
// the buffer to grow as the bytes arrive.
template <class Buffer>
void reserveFor(Transfer& t, Buffer& buffer) {
  if (t.request.method == "HEAD") return;
  auto length = announcedLength(t);
  if (!length || *length > kLargestReservation || *length > buffer.max_size()) return;
  try {
    buffer.reserve(static_cast<std::size_t>(*length));
  } catch (const std::exception&) {
  }
}

void decideSink(Transfer& t) {
  if (t.sinkDecided) return;
  t.sinkDecided = true;
  const int status = t.response.statusCode;
  if (!t.request.saveTo || !t.request.toFile || !t.request.toFile(status)) {
    if (t.request.bodySink && status >= 200 && status < 300) {
      t.toSink = true;
      t.sinkPiece = std::min(t.request.bodySink->gatherUpTo(), kLargestSinkPiece);
      std::optional<std::uint64_t> length;
      if (t.request.method != "HEAD") length = announcedLength(t);
      try {
        t.request.bodySink->restart(length);
      } catch (...) {
        t.sinkRefused = true;
      }
    } else if (t.request.bodyInto && status >= 200 && status < 300) {
      t.toBuffer = true;
      t.request.bodyInto->clear();
      reserveFor(t, *t.request.bodyInto);
    } else {
      reserveFor(t, t.response.body);
    }
    return;
  }
  t.toFile = true;
  auto target = *t.request.saveTo;
  t.tempPath = target;
  t.tempPath += ".part" + std::to_string(::getpid()) + "-" + std::to_string(++tempCounter);
  t.out = std::fopen(t.tempPath.c_str(), "wb");
  if (!t.out) {
    t.writeFailed = true;
    t.tempPath.clear();
    return;
  }
  std::setvbuf(t.out, nullptr, _IOFBF, kSaveBufferSize);
}

size_t onHeader(char* data, size_t size, size_t n, void* userp) {
  auto& t = *static_cast<Transfer*>(userp);
  size_t len = size * n;
  t.lastActivity = Clock::now();
  try {
    std::string_view line(data, len);
    if (line.starts_with("HTTP/")) {
      // A new status line (after 1xx replies) starts the header list anew.
      t.headerEntries.clear();
      t.response.statusMessage.clear();
      auto sp = line.find(' ');
      if (sp != std::string_view::npos) {
        auto rest = line.substr(sp + 1);
        auto sp2 = rest.find(' ');
        t.response.statusCode = std::atoi(std::string(rest.substr(0, sp2)).c_str());
        if (sp2 != std::string_view::npos) t.response.statusMessage = trim(rest.substr(sp2 + 1));
      }
    } else if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
      // Obsolete line folding continues the previous field.
      if (!t.headerEntries.empty()) t.headerEntries.back().second += " " + trim(line);
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      t.headerEntries.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
    }
  } catch (...) {
    t.callbackFailed = true;
    return 0;
  }
  return len;
}

size_t onWrite(char* data, size_t size, size_t n, void* userp) {
  auto& t = *static_cast<Transfer*>(userp);
  size_t len = size * n;
  t.lastActivity = Clock::now();
  decideSink(t);
  if (t.writeFailed) return 0;
  if (t.toFile) {
    if (std::fwrite(data, 1, len, t.out) != len) {
      t.writeFailed = true;
      return 0;
    }
    return len;
  }
  if (t.toSink) {
    if (t.sinkRefused) return 0;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
    if (t.sinkPending.size() + len > t.sinkPiece) {
      deliverPending(t);
      if (t.sinkRefused) return 0;
    }
    if (len >= t.sinkPiece) {
      bool taken = false;
      try {
        taken = t.request.bodySink->write(bytes, len);
      } catch (...) {
      }
      if (!taken) {
        t.sinkRefused = true;
        return 0;
      }
      return len;
    }
    try {
      if (t.sinkPending.capacity() < t.sinkPiece) t.sinkPending.reserve(t.sinkPiece);
      t.sinkPending.insert(t.sinkPending.end(), bytes, bytes + len);
    } catch (...) {
      t.callbackFailed = true;
      return 0;
    }
    return len;
  }
  try {
    if (t.toBuffer) {
      t.request.bodyInto->insert(t.request.bodyInto->end(), reinterpret_cast<const std::uint8_t*>(data),
                                 reinterpret_cast<const std::uint8_t*>(data) + len);
    } else {
      t.response.body.append(data, len);
    }
  } catch (...) {
    t.callbackFailed = true;
    return 0;
  }
  return len;
}

size_t onRead(char* buffer, size_t size, size_t n, void* userp) {
  auto& t = *static_cast<Transfer*>(userp);
  t.lastActivity = Clock::now();
  std::uint64_t remaining = t.uploadLength - t.uploadPos;
  if (remaining == 0) return 0;
  size_t want = static_cast<size_t>(std::min<std::uint64_t>(remaining, size * n));
  size_t got = 0;
  try {
    got = t.upload->read(t.uploadStart + t.uploadPos, reinterpret_cast<std::uint8_t*>(buffer), want);
  } catch (const std::exception&) {
    got = 0;
  }
  if (got == 0) {
    // The file is shorter than announced: stop rather than send a short body.
    t.uploadBroken = true;
    return CURL_READFUNC_ABORT;
  }
  t.uploadPos += got;
  return got;
}

int onSeek(void* userp, curl_off_t offset, int origin) {
  auto& t = *static_cast<Transfer*>(userp);
  if (origin != SEEK_SET || offset < 0 || static_cast<std::uint64_t>(offset) > t.uploadLength) {
    return CURL_SEEKFUNC_CANTSEEK;
  }
  // The next read starts there: the source is read by position and its
  // mask keyed by position, so a resent body is the same bytes again.
  t.uploadPos = static_cast<std::uint64_t>(offset);
  return CURL_SEEKFUNC_OK;
}

size_t onPartRead(char* buffer, size_t size, size_t n, void* userp) {
  auto& part = *static_cast<PartReader*>(userp);
  const std::uint64_t remaining = part.reader.size() - std::min(part.pos, part.reader.size());
  if (remaining == 0) return 0;
  size_t want = static_cast<size_t>(std::min<std::uint64_t>(remaining, size * n));
  size_t got = 0;
  try {
    got = part.reader.read(part.pos, reinterpret_cast<std::uint8_t*>(buffer), want);
  } catch (const std::exception&) {
    got = 0;
  }
  if (got == 0) {
    part.broken = true;
    return CURL_READFUNC_ABORT;
  }
  part.pos += got;
  return got;
}

int onPartSeek(void* userp, curl_off_t offset, int origin) {
  auto& part = *static_cast<PartReader*>(userp);
  if (origin != SEEK_SET || offset < 0 || static_cast<std::uint64_t>(offset) > part.reader.size()) {
    return CURL_SEEKFUNC_CANTSEEK;
  }
  part.pos = static_cast<std::uint64_t>(offset);
  return CURL_SEEKFUNC_OK;
}

int onProgress(void* userp, curl_off_t dlTotal, curl_off_t dlNow, curl_off_t ulTotal,
               curl_off_t ulNow) {
  auto& t = *static_cast<Transfer*>(userp);
  if (ulNow != t.sentSeen || dlNow != t.receivedSeen) {
    t.sentSeen = ulNow;
    t.receivedSeen = dlNow;
    t.lastActivity = Clock::now();
  }
  try {
    if (t.request.onProgress) t.request.onProgress(ulNow, ulTotal, dlNow, dlTotal);
  } catch (...) {
    t.callbackFailed = true;
    return 1;
  }
  return 0;
}

int onPrereq(void* userp, char*, char*, int, int) {
  auto& t = *static_cast<Transfer*>(userp);
  t.lastActivity = Clock::now();
  return CURL_PREREQFUNC_OK;
}

// ---- setting up one easy handle ----

[[noreturn]] void fail(const TransferRequest& r, std::string_view reason) {
  throw HttpError(HttpErrorKind::other, r.method, r.url, reason);
}

void check(CURLcode rc, const TransferRequest& r) {
  if (rc != CURLE_OK) fail(r, curl_easy_strerror(rc));
}

void setupUploadFile(Transfer& t, const FileBody& file) {
  const auto& r = t.request;
  try {
    t.upload = std::make_unique<UploadReader>(file.source);
  } catch (const std::filesystem::filesystem_error&) {
    fail(r, "the upload file cannot be opened");
  }
  if (!t.upload->isRegularFile()) fail(r, "the upload file is not a regular file");
  const std::uint64_t size = t.upload->size();
  if (file.offset > size) fail(r, "the upload range lies outside the file");
  std::uint64_t length = file.length ? *file.length : size - file.offset;
  if (length > size - file.offset) fail(r, "the upload range lies outside the file");
  t.uploadStart = file.offset;
  t.uploadLength = length;
}

void setupMultipart(Transfer& t, const MultipartBody& body) {
  const auto& r = t.request;
  t.mime = curl_mime_init(t.easy);
  for (const auto& part : body.parts) {
    curl_mimepart* p = curl_mime_addpart(t.mime);
    check(curl_mime_name(p, part.name.c_str()), r);
    if (part.source) {
      try {
        t.partReaders.push_back(std::make_unique<PartReader>(*part.source));
      } catch (const std::filesystem::filesystem_error&) {
        fail(r, "a multipart file cannot be read");
      }
      if (!t.partReaders.back()->reader.isRegularFile()) fail(r, "a multipart file cannot be read");
      PartReader* reader = t.partReaders.back().get();
      check(curl_mime_data_cb(p, static_cast<curl_off_t>(reader->reader.size()), &onPartRead, &onPartSeek, nullptr,
                              reader),
            r);
    } else {
      check(curl_mime_data(p, part.value.data(), part.value.size()), r);
    }
    if (part.filename) check(curl_mime_filename(p, part.filename->c_str()), r);
    if (part.contentType) {
      check(curl_mime_type(p, part.contentType->c_str()), r);
    } else if (part.isFile()) {
      check(curl_mime_type(p, "application/octet-stream"), r);
    }
  }
  check(curl_easy_setopt(t.easy, CURLOPT_MIMEPOST, t.mime), r);
}

void appendHeader(Transfer& t, const std::string& line) {
  auto* list = curl_slist_append(t.headerList, line.c_str());
  if (!list) fail(t.request, "out of memory");
  t.headerList = list;
}

void setupEasy(const std::shared_ptr<Transfer>& tp, CurlEngine& engine) {
  Transfer& t = *tp;
  const auto& r = t.request;
  if (!isHttpToken(r.method)) fail(r, "the method is not a valid token");
  if (!urlOrigin(r.url)) fail(r, "the address is not an http(s) address");
  // curl would turn user:password@ into an Authorization header of its own,
  // and follow it across redirects; credentials go in headers the caller sets.
  if (urlHasUserInfo(r.url)) fail(r, "the address carries credentials");
  if (r.url.find_first_of(std::string_view(" \r\n\t\0", 5)) != std::string::npos) {
    fail(r, "the address contains blanks or control characters");
  }
  for (const auto& [name, value] : r.headers) {
    if (!isHttpToken(name)) fail(r, "a header name is not a valid token");
    if (!isSafeHeaderValue(value)) fail(r, "a header value contains a line break");
  }

  t.easy = curl_easy_init();
  if (!t.easy) fail(r, "out of memory");
  CURL* e = t.easy;
  check(curl_easy_setopt(e, CURLOPT_PRIVATE, &t), r);
  check(curl_easy_setopt(e, CURLOPT_URL, r.url.c_str()), r);
  check(curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https"), r);
  check(curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L), r);
  check(curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L), r);
  // Verification stays on whatever else changes.
  check(curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L), r);
  check(curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L), r);
  if (const std::string& ca = trustedCaFileForTests(); !ca.empty()) {
    check(curl_easy_setopt(e, CURLOPT_CAINFO, ca.c_str()), r);
  }
  // Direct connections only: an http_proxy variable must not reroute (and
  // see) the app's traffic.
  check(curl_easy_setopt(e, CURLOPT_PROXY, ""), r);
  check(curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &CurlEngine::onCloseSocket), r);
  check(curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, &engine), r);
  check(curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &onHeader), r);
  check(curl_easy_setopt(e, CURLOPT_HEADERDATA, &t), r);
  check(curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &onWrite), r);
  // Larger reads than curl's 16 KiB: a download then takes far fewer turns
  // of the loop.
  check(curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kReceiveBufferSize), r);
  check(curl_easy_setopt(e, CURLOPT_WRITEDATA, &t), r);
  check(curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &onPrereq), r);
  check(curl_easy_setopt(e, CURLOPT_PREREQDATA, &t), r);
  if (r.onProgress || r.receiveTimeout.count() > 0) {
    check(curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &onProgress), r);
    check(curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t), r);
    check(curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L), r);
  }
  if (r.connectTimeout.count() > 0) {
    check(curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(r.connectTimeout.count())), r);
  }
  if (r.totalTimeout.count() > 0) {
    check(curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(r.totalTimeout.count())), r);
  }

  // Method and body. curl must not pick a body encoding or type of its own.
  bool postFields = false;
  const std::string& m = r.method;
  if (m == "HEAD") {
    if (!std::holds_alternative<std::monostate>(r.body)) fail(r, "a HEAD request carries no body");
    check(curl_easy_setopt(e, CURLOPT_NOBODY, 1L), r);
  } else if (auto* bytes = std::get_if<BytesBody>(&r.body)) {
    t.bytes = *bytes ? *bytes : std::make_shared<const std::string>();
    check(curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.bytes->size())), r);
    check(curl_easy_setopt(e, CURLOPT_POSTFIELDS, t.bytes->data()), r);
    postFields = true;
    if (m != "POST") check(curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str()), r);
  } else if (auto* file = std::get_if<FileBody>(&r.body)) {
    setupUploadFile(t, *file);
    check(curl_easy_setopt(e, CURLOPT_UPLOAD, 1L), r);
    check(curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(t.uploadLength)), r);
    check(curl_easy_setopt(e, CURLOPT_READFUNCTION, &onRead), r);
    check(curl_easy_setopt(e, CURLOPT_READDATA, &t), r);
    check(curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &onSeek), r);
    check(curl_easy_setopt(e, CURLOPT_SEEKDATA, &t), r);
    if (m != "PUT") check(curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str()), r);
  } else if (auto* multipart = std::get_if<MultipartBody>(&r.body)) {
    setupMultipart(t, *multipart);
    if (m != "POST") check(curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str()), r);
  } else if (m == "POST" || m == "PUT" || m == "PATCH") {
    // An empty body still announces Content-Length: 0, as servers expect.
    static const char empty[] = "";
    check(curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0)), r);
    check(curl_easy_setopt(e, CURLOPT_POSTFIELDS, empty), r);
    postFields = true;
    if (m != "POST") check(curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str()), r);
  } else if (m == "GET") {
    check(curl_easy_setopt(e, CURLOPT_HTTPGET, 1L), r);
  } else {
    check(curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str()), r);
  }

  // Headers: the caller's, in order; then blank entries that keep curl from
  // adding its own Accept, Expect and form Content-Type.
  for (const auto& [name, value] : r.headers) {
    appendHeader(t, value.empty() ? name + ";" : name + ": " + value);
  }
  if (!r.headers.has("Accept")) appendHeader(t, "Accept:");
  if (!r.headers.has("Expect")) appendHeader(t, "Expect:");
  if (postFields && !r.headers.has("Content-Type")) appendHeader(t, "Content-Type:");
  check(curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headerList), r);
}

void armIdleTimer(const std::shared_ptr<Transfer>& t, Clock::duration wait) {
  t->idleTimer->expires_after(wait);
  std::weak_ptr<Transfer> weak = t;
  t->idleTimer->async_wait([weak](boost::system::error_code ec) {
    auto t = weak.lock();
    if (ec || !t || t->done || !t->engine) return;
    auto limit = t->request.receiveTimeout;
    auto now = Clock::now();
    // Before the request goes out the connect time-out is in charge.
    if (t->lastActivity == Clock::time_point{}) {
      armIdleTimer(t, limit);
      return;
    }
    auto idle = now - t->lastActivity;
    if (idle >= limit) {
      t->engine->abort(t, HttpErrorKind::timeout);
    } else {
      armIdleTimer(t, limit - idle);
    }
  });
}

HttpErrorKind kindOf(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
      return HttpErrorKind::connect;
    case CURLE_OPERATION_TIMEDOUT:
      return HttpErrorKind::timeout;
    default:
      return HttpErrorKind::other;
  }
}

// The failures of the network itself, after which the same request may
// well succeed; a refused certificate or a local fault does not pass.
bool isTransient(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return true;
    default:
      return false;
  }
}

void removeTemp(Transfer& t) {
  if (t.out) std::fclose(t.out);
  t.out = nullptr;
  if (!t.tempPath.empty()) {
    std::error_code ec;
    std::filesystem::remove(t.tempPath, ec);
    t.tempPath.clear();
  }
}

}  // namespace

Task<HttpResponse> performTransfer(TransferRequest request) {
  auto exec = co_await asio::this_coro::executor;
  auto* ioExec = exec.target<asio::io_context::executor_type>();
  if (!ioExec) {
    throw HttpError(HttpErrorKind::other, request.method, request.url,
                    "the HTTP client needs an io_context executor");
  }
  auto& engine = asio::use_service<CurlEngine>(ioExec->context());
  auto t = std::make_shared<Transfer>(engine.executor());
  t->request = std::move(request);
  const auto& r = t->request;
  setupEasy(t, engine);

  std::shared_ptr<HttpCancelToken::State> cancelState;
  std::uint64_t cancelId = 0;
  if (r.cancelToken) {
    cancelState = r.cancelToken->state();
    std::weak_ptr<Transfer> weak = t;
    cancelId = cancelState->add(engine.executor(), [weak] {
      if (auto t = weak.lock(); t && t->engine) t->engine->abort(t, HttpErrorKind::cancelled);
    });
    if (cancelId == 0) throw HttpError(HttpErrorKind::cancelled, r.method, r.url);
  }
  struct Unregister {
    std::shared_ptr<HttpCancelToken::State> state;
    std::uint64_t id;
    ~Unregister() {
      if (state && id) state->removeWaiter(id);
    }
  } unregister{cancelState, cancelId};

  if (r.receiveTimeout.count() > 0) {
    t->idleTimer.emplace(engine.executor());
    armIdleTimer(t, r.receiveTimeout);
  }
  engine.add(t);
  while (!t->done) {
    boost::system::error_code ec;
    co_await t->doneSignal.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (!t->done) {
      // The awaiting coroutine was cancelled (its cancellation slot fired).
      engine.abort(t, HttpErrorKind::cancelled);
    }
  }

  if (t->toFile || t->sinkDecided) {
    if (t->out) {
      if (std::fclose(t->out) != 0) t->writeFailed = true;
      t->out = nullptr;
    }
  }
  if (t->abortKind) {
    removeTemp(*t);
    HttpError error(*t->abortKind, r.method, r.url);
    error.setTransient(*t->abortKind == HttpErrorKind::timeout);
    throw error;
  }
  if (t->result != CURLE_OK) {
    removeTemp(*t);
    if (t->writeFailed) throw HttpError(HttpErrorKind::other, r.method, r.url, "the download file cannot be written");
    if (t->sinkRefused) throw HttpError(HttpErrorKind::other, r.method, r.url, "the receiver refused the body");
    bool partBroken = false;
    for (const auto& part : t->partReaders) partBroken = partBroken || part->broken;
    if (t->uploadBroken || partBroken) throw HttpError(HttpErrorKind::other, r.method, r.url, "the upload file changed while it was sent");
    if (t->callbackFailed) throw HttpError(HttpErrorKind::other, r.method, r.url, "a transfer callback failed");
    HttpError error(kindOf(t->result), r.method, r.url, curl_easy_strerror(t->result));
    error.setTransient(isTransient(t->result));
    throw error;
  }

  long status = 0;
  curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
  t->response.statusCode = static_cast<int>(status);
  for (auto& [name, value] : t->headerEntries) t->response.headers.add(name, value);
  char* effective = nullptr;
  curl_easy_getinfo(t->easy, CURLINFO_EFFECTIVE_URL, &effective);
  t->response.url = effective ? effective : r.url;

  if ((r.saveTo || r.bodyInto || r.bodySink) && !t->sinkDecided) {
    decideSink(*t);  // an empty body
    if (t->out) {
      if (std::fclose(t->out) != 0) t->writeFailed = true;
      t->out = nullptr;
    }
  }
  if (t->writeFailed) {
    removeTemp(*t);
    throw HttpError(HttpErrorKind::other, r.method, r.url, "the download file cannot be written");
  }
  if (t->sinkRefused) throw HttpError(HttpErrorKind::other, r.method, r.url, "the receiver refused the body");
  if (t->toFile) {
    std::error_code ec;
    std::filesystem::rename(t->tempPath, *r.saveTo, ec);
    if (ec) {
      removeTemp(*t);
      throw HttpError(HttpErrorKind::other, r.method, r.url, "the download file cannot be written");
    }
    t->tempPath.clear();
    t->response.savedTo = *r.saveTo;
  }
  co_return std::move(t->response);
}

void setTrustedCaFileForTests(std::string pemPath) { trustedCaFileForTests() = std::move(pemPath); }

}  // namespace vellari::detail
