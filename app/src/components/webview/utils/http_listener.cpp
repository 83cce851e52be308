#include "components/webview/utils/http_listener.h"

#include "components/webview/utils/file_body_fd.h"

#include "runtime/app_loop.h"
#include "runtime/async.h"
#include "utils/log.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include <array>
#include <cerrno>
#include <list>
#include <memory>

#include <pthread.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

namespace vellari {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);
// Large enough to keep the socket busy, small enough that a 200 MB answer
// never sits in memory.
constexpr std::size_t kChunk = 256 * 1024;

std::string headerSafe(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    if (c != '\r' && c != '\n' && c != '\0') out += c;
  }
  return out;
}

using RequestParser = http::request_parser<http::string_body>;

void limitRequest(RequestParser& parser) {
  parser.header_limit(16 * 1024);
  parser.body_limit(1024 * 1024);
}

// sendfile(2) on a socket whose peer has gone. Unlike send, it takes no
// MSG_NOSIGNAL: the write raises SIGPIPE, whose default action ends the
// process, because a reader (the view seeking in a video) dropped a
// connection. The signal is held back on this thread for the call, and
// one it raised is taken off again, so that the call fails with EPIPE alone.
ssize_t sendFileWithoutSignal(int out, int fd, off_t* at, std::size_t count) {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  sigset_t before;
  const bool held = ::pthread_sigmask(SIG_BLOCK, &pipe, &before) == 0;
  ssize_t sent = ::sendfile(out, fd, at, count);
  const int err = errno;
  if (held) {
    if (sent < 0 && err == EPIPE) {
      const timespec now{};
      while (::sigtimedwait(&pipe, nullptr, &now) == SIGPIPE) {
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  }
  errno = err;
  return sent;
}

LocalHttpRequest localRequestOf(const http::request<http::string_body>& req) {
  LocalHttpRequest request;
  request.method = std::string(req.method_string());
  request.target = std::string(req.target());
  for (const auto& field : req) {
    request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  return request;
}

}  // namespace

std::string loopbackResponseHead(const LocalHttpResponse& res, bool keepAlive, unsigned version) {
  std::string head = "HTTP/1.1 " + std::to_string(res.status) + " " +
                     std::string(http::obsolete_reason(static_cast<http::status>(res.status))) +
                     "\r\n";
  for (const auto& [name, value] : res.headers) {
    head += headerSafe(name);
    head += ": ";
    head += headerSafe(value);
    head += "\r\n";
  }
  if (!keepAlive) head += "connection: close\r\n";
  else if (version < 11) head += "connection: keep-alive\r\n";
  head += "\r\n";
  return head;
}

namespace {

// True when transient exhaustion or an aborted handshake stopped one accept;
// the listener must keep serving the web view after it.
bool transientAcceptError(const boost::system::error_code& ec) {
  namespace err = asio::error;
  return ec == err::connection_aborted || ec == err::no_descriptors || ec == err::no_buffer_space ||
         ec == err::no_memory || ec == err::connection_reset || ec == err::interrupted ||
         ec.value() == ENFILE;
}

class BeastListener final : public LoopbackHttpListener,
                            public std::enable_shared_from_this<BeastListener> {
 public:
  BeastListener(asio::io_context::executor_type exec, std::chrono::seconds idle)
      : acceptor_(exec), idle_(idle) {
    tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    acceptor_.bind(ep);
    acceptor_.listen(asio::socket_base::max_listen_connections);
    port_ = acceptor_.local_endpoint().port();
  }

  std::uint16_t port() const override { return port_; }

  void serve(Handler handler) override {
    handler_ = std::move(handler);
    asio::co_spawn(acceptor_.get_executor(), acceptLoop(shared_from_this()),
                   [](std::exception_ptr e) {
                     if (e) reportDetachedFailure(e);
                   });
  }

  Task<void> close() override {
    closed_ = true;
    boost::system::error_code ec;
    acceptor_.close(ec);
    for (auto* stream : sessions_) stream->socket().close(ec);
    co_return;
  }

 private:
  static Task<void> acceptLoop(std::shared_ptr<BeastListener> self) {
    for (;;) {
      auto [ec, socket] = co_await self->acceptor_.async_accept(kAsTuple);
      if (self->closed_) co_return;
      if (ec) {
        if (transientAcceptError(ec)) {
          co_await sleepFor(50ms);
          continue;
        }
        loger().error("webview localhost server stopped accepting: " + ec.message());
        co_return;
      }
      asio::co_spawn(self->acceptor_.get_executor(), session(self, std::move(socket)),
                     [](std::exception_ptr e) {
                       if (e) reportDetachedFailure(e);
                     });
    }
  }

  static Task<void> session(std::shared_ptr<BeastListener> self, tcp::socket socket) {
    boost::system::error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
    beast::tcp_stream stream(std::move(socket));
    auto registered = self->sessions_.insert(self->sessions_.end(), &stream);
    beast::flat_buffer buffer;
    try {
      for (;;) {
        RequestParser parser;
        limitRequest(parser);
        stream.expires_after(self->idle_);
        auto [readError, n] = co_await http::async_read(stream, buffer, parser, kAsTuple);
        if (readError || self->closed_) break;
        auto& req = parser.get();
        LocalHttpRequest request = localRequestOf(req);
        const bool keepAlive = req.keep_alive();
        const unsigned version = req.version();
        LocalHttpResponse response = co_await self->handler_(std::move(request));
        if (self->closed_) break;
        bool written = co_await write(stream, response, keepAlive, version, self->idle_);
        if (!written || !keepAlive) break;
        // The client's next request is rarely there the moment its answer
        // left, and a read that finds nothing costs a system call of its own:
        // the other connections' ready work goes first.
        if (buffer.size() == 0) co_await asio::post(stream.get_executor(), asio::use_awaitable);
      }
    } catch (...) {
      loger().error("webview localhost connection failed", std::current_exception());
    }
    self->sessions_.erase(registered);
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream.socket().close(ec);
  }

  // Writes one answer; false when the connection has to be dropped (the
  // peer went away, or the body failed after its header was committed).
  static Task<bool> write(beast::tcp_stream& stream, const LocalHttpResponse& res, bool keepAlive,
                          unsigned version, std::chrono::seconds idle) {
    std::string head = loopbackResponseHead(res, keepAlive, version);
    stream.expires_after(idle);
    if (!res.body || res.bodyLength <= 0) {
      auto [ec, n] = co_await asio::async_write(stream, asio::buffer(head), kAsTuple);
      co_return !ec;
    }
    if (const std::uint8_t* data = res.body->data()) {
      std::array<asio::const_buffer, 2> buffers{
          asio::buffer(head),
          asio::buffer(data + res.bodyOffset, static_cast<std::size_t>(res.bodyLength))};
      auto [ec, n] = co_await asio::async_write(stream, buffers, kAsTuple);
      co_return !ec;
    }
    if (int fd = plainFileDescriptor(*res.body); fd >= 0) {
      bool sent = co_await sendFile(stream, head, fd, res.bodyOffset, res.bodyLength, idle);
      co_return sent;
    }
    std::vector<std::uint8_t> chunk(std::min<std::size_t>(kChunk, static_cast<std::size_t>(res.bodyLength)));
    std::int64_t offset = res.bodyOffset;
    std::int64_t left = res.bodyLength;
    bool first = true;
    while (left > 0) {
      const std::size_t take = static_cast<std::size_t>(std::min<std::int64_t>(left, chunk.size()));
      try {
        res.body->read(offset, chunk.data(), take);
      } catch (...) {
        loger().error("webview localhost answer failed", std::current_exception());
        co_return false;
      }
      std::array<asio::const_buffer, 2> buffers{first ? asio::buffer(head) : asio::const_buffer(),
                                                asio::buffer(chunk.data(), take)};
      stream.expires_after(idle);
      auto [ec, n] = co_await asio::async_write(stream, buffers, kAsTuple);
      if (ec) co_return false;
      first = false;
      offset += static_cast<std::int64_t>(take);
      left -= static_cast<std::int64_t>(take);
    }
    co_return true;
  }

  // Sends the header and then `length` bytes of the file `fd` from `offset`
  // straight from the file to the socket: nothing is read into the process.
  // The header goes out with the first of the file's bytes.
  static Task<bool> sendFile(beast::tcp_stream& stream, const std::string& head, int fd, std::int64_t offset,
                             std::int64_t length, std::chrono::seconds idle) {
    tcp::socket& socket = stream.socket();
    boost::system::error_code ec;
    // Set once per connection: the setter always makes a system call.
    if (!socket.native_non_blocking()) socket.native_non_blocking(true, ec);
    if (ec) co_return false;
    const int out = socket.native_handle();
    ssize_t n = ::send(out, head.data(), head.size(), MSG_MORE | MSG_NOSIGNAL);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) co_return false;
    std::size_t headSent = n > 0 ? static_cast<std::size_t>(n) : 0;
    if (headSent < head.size()) {
      stream.expires_after(idle);
      auto [writeError, written] =
          co_await asio::async_write(stream, asio::buffer(head.data() + headSent, head.size() - headSent), kAsTuple);
      if (writeError) co_return false;
    }
    // A peer that stops reading is dropped after the idle time, as a stalled
    // write of the stream would be: a timer cancels the wait for room.
    asio::steady_timer guard(socket.get_executor());
    auto waits = std::make_shared<std::uint64_t>(0);
    off_t at = static_cast<off_t>(offset);
    std::int64_t left = length;
    while (left > 0) {
      const std::size_t take = static_cast<std::size_t>(std::min<std::int64_t>(left, std::int64_t{1} << 30));
      ssize_t sent = sendFileWithoutSignal(out, fd, &at, take);
      if (sent > 0) {
        left -= sent;
        continue;
      }
      if (sent == 0) {
        loger().error("webview localhost answer failed: the page file is shorter than it was");
        co_return false;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) co_return false;
      const std::uint64_t wait = ++*waits;
      guard.expires_after(idle);
      guard.async_wait([waits, wait, &socket](boost::system::error_code e) {
        if (!e && *waits == wait) {
          boost::system::error_code ignored;
          socket.cancel(ignored);
        }
      });
      auto [waitError] = co_await socket.async_wait(tcp::socket::wait_write, kAsTuple);
      // A late expiry of this wait's timer must not cancel a later one.
      ++*waits;
      guard.cancel();
      if (waitError) co_return false;
    }
    co_return true;
  }

  tcp::acceptor acceptor_;
  std::chrono::seconds idle_;
  std::uint16_t port_ = 0;
  Handler handler_;
  bool closed_ = false;
  std::list<beast::tcp_stream*> sessions_;
};

}  // namespace

std::shared_ptr<LoopbackHttpListener> LoopbackHttpListener::bind(std::chrono::seconds idleTimeout) {
  auto& loop = AppLoop::instance();
  loop.start();
  return std::make_shared<BeastListener>(loop.executor(), idleTimeout);
}

std::optional<ParsedLoopbackRequest> parseLoopbackRequest(std::string_view bytes) {
  RequestParser parser;
  limitRequest(parser);
  ParsedLoopbackRequest out;
  while (!parser.is_done()) {
    if (out.used == bytes.size()) return std::nullopt;
    boost::system::error_code ec;
    std::size_t n = parser.put(asio::buffer(bytes.data() + out.used, bytes.size() - out.used), ec);
    out.used += n;
    if (ec == http::error::need_more && n > 0) continue;
    if (ec || n == 0) return std::nullopt;
  }
  auto& req = parser.get();
  out.request = localRequestOf(req);
  out.keepAlive = req.keep_alive();
  out.version = req.version();
  return out;
}

}  // namespace vellari
