/*
 * Runs an HTTP server on a loopback port whose replies a handler chooses, including late, held,
 * cut-off, stalled and trickled ones. One thread runs the io_context: acceptLoop starts a session
 * coroutine per admitted connection, and the session reads a request, records it, calls the
 * handler and writes the reply until the connection ends. Counters and recorded requests are
 * shared with the test's threads under a mutex. Two smaller helpers use plain sockets to offer a
 * port that refuses connections and one where connecting hangs.
 */
#include "support/loopback_http_server.h"

#include "utils/text.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <thread>

namespace vellari::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// The first match wins when a header is repeated; names compare without regard to case.
std::optional<std::string> LoopbackRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (equalsIgnoreCaseAscii(n, name)) return v;
  }
  return std::nullopt;
}

// Lower-cased, in order of arrival, with a repeated header listed each time.
std::vector<std::string> LoopbackRequest::headerNames() const {
  std::vector<std::string> names;
  for (const auto& [n, v] : headers) {
    names.push_back(toLowerAscii(n));
  }
  return names;
}

// Without a "?", find gives npos and substr returns the whole target.
std::string LoopbackRequest::path() const { return target.substr(0, target.find('?')); }

std::string LoopbackRequest::query() const {
  auto q = target.find('?');
  return q == std::string::npos ? std::string() : target.substr(q + 1);
}

LoopbackResponse LoopbackResponse::text(std::string body, int status, std::string contentType) {
  LoopbackResponse r;
  r.status = status;
  r.headers.emplace_back("Content-Type", std::move(contentType));
  r.body = std::move(body);
  return r;
}

LoopbackResponse LoopbackResponse::json(std::string body, int status) {
  return text(std::move(body), status, "application/json");
}

LoopbackResponse LoopbackResponse::redirect(int status, std::string location) {
  LoopbackResponse r;
  r.status = status;
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

// Answers a single byte range as a file server would. For 10 bytes of content, "bytes=2-5" gives
// 206 with 4 bytes and "bytes 2-5/10", "bytes=8-100" is clipped to 8-9, and "bytes=-3" gives 7-9.
// A missing header, several ranges, or "bytes=-" bring the whole content with 200.
LoopbackResponse LoopbackResponse::download(const LoopbackRequest& request, std::string content,
                                            std::string contentType) {
  static const std::regex single("^bytes=(\\d*)-(\\d*)$");
  const std::string range = request.header("range").value_or("");
  std::smatch m;
  if (!std::regex_match(range, m, single) || (m[1].length() == 0 && m[2].length() == 0))
    return text(std::move(content), 200, std::move(contentType));
  const std::uint64_t size = content.size();
  std::uint64_t first = 0;
  // The unsigned size - 1 would wrap around for empty content. With size 0, first stays 0 and the
  // range ends in the 416 below.
  std::uint64_t last = size == 0 ? 0 : size - 1;
  if (m[1].length() == 0) {
    // The last n bytes; none for n = 0.
    const std::uint64_t n = std::stoull(m[2].str());
    // Asking for more than there is starts at 0: n = 50 of 10 bytes gives 10 - 10. For n = 0,
    // first is set to size, which leads to the 416.
    first = n == 0 ? size : size - std::min(n, size);
  } else {
    first = std::stoull(m[1].str());
    if (m[2].length() > 0) {
      const std::uint64_t end = std::stoull(m[2].str());
      // An end before the start makes the header invalid, and so ignored.
      if (end < first) return text(std::move(content), 200, std::move(contentType));
      last = std::min(last, end);
    }
  }
  if (first >= size) {
    LoopbackResponse r = text("", 416, std::move(contentType));
    r.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
    return r;
  }
  LoopbackResponse r = text(content.substr(first, last - first + 1), 206, std::move(contentType));
  r.headers.emplace_back("Content-Range",
                         "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size));
  return r;
}

// The state behind the server. ctx is declared before the acceptor and the timer because both are
// constructed on it. The server's thread writes requests, connections and open while other threads
// read the first two, so access to them goes through mu.
struct LoopbackHttpServer::Impl {
  Impl(Handler h, LoopbackServerOptions o)
      : handler(std::move(h)), options(o), acceptor(ctx), lifetimeTimer(ctx) {}

  asio::io_context ctx;
  Handler handler;
  LoopbackServerOptions options;
  tcp::acceptor acceptor;
  asio::steady_timer lifetimeTimer;
  std::uint16_t port = 0;
  std::thread thread;

  mutable std::mutex mu;
  std::vector<LoopbackRequest> requests;
  std::size_t connections = 0;
  std::size_t open = 0;

  // Accepts until the acceptor reports an error. Sessions are spawned detached, so a slow one does
  // not keep the next connection waiting.
  asio::awaitable<void> acceptLoop() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      std::size_t index = 0;
      bool refuse = false;
      {
        std::lock_guard lock(mu);
        index = ++connections;
        refuse = open >= options.maxConnections;
        if (!refuse) ++open;
      }
      if (refuse) continue;  // the socket closes here
      asio::co_spawn(ctx, session(std::move(socket), index), asio::detached);
    }
  }

  // The handler runs on the server's only thread, so one that blocks holds up all sessions; delay
  // and holdUntil make a reply late without that. An exception becomes a 500, as it would
  // otherwise end the session without a reply.
  LoopbackResponse callHandler(const LoopbackRequest& request) {
    try {
      return handler(request);
    } catch (...) {
      return LoopbackResponse::text("handler failed", 500);
    }
  }

  template <class Body>
  void fillHeaders(http::response<Body>& out, const LoopbackResponse& res, bool& framed) {
    for (const auto& [name, value] : res.headers) {
      // insert keeps repeated names as separate fields, where set would replace the earlier one.
      out.insert(name, value);
      if (equalsIgnoreCaseAscii(name, "Content-Length") || equalsIgnoreCaseAscii(name, "Transfer-Encoding")) {
        // The handler's own framing header stands: the caller then computes no Content-Length, so
        // a reply can announce a length that differs from its body.
        framed = true;
      }
    }
  }

  // Serves the requests of one connection in turn. The buffer lives outside the loop because a
  // read may already hold the start of the next request; the parser is new each time because
  // release empties it. A break leaves the loop, and the socket closes as stream is destroyed.
  asio::awaitable<void> session(tcp::socket socket, std::size_t index) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    // Gives back the place that acceptLoop counted in open, whichever way the loop is left, an
    // exception included.
    struct Closing {
      Impl* self;
      ~Closing() {
        std::lock_guard lock(self->mu);
        --self->open;
      }
    } closing{this};
    for (;;) {
      boost::system::error_code ec;
      // One deadline covers the header and body reads of a request. It is not renewed between
      // them, so a body read with pauses has to fit into idleTimeout as well.
      stream.expires_after(options.idleTimeout);
      http::request_parser<http::string_body> parser;
      parser.body_limit(options.maxBodyBytes);
      // The header is read on its own because a client that sent "Expect: 100-continue" may hold
      // its body back until it gets the interim reply below.
      co_await http::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      auto expect = parser.get()[http::field::expect];
      if (equalsIgnoreCaseAscii(expect, "100-continue")) {
        http::response<http::empty_body> cont{http::status::continue_, 11};
        co_await http::async_write(stream, cont, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
      }
      if (options.pauseBetweenBodyReads) {
        asio::steady_timer pause(ctx);
        // Whole reads of up to 64 KiB: a buffer that starts small reads 512
        // bytes at a time, which no real peer does.
        buffer.reserve(64 * 1024);
        // A request without a body is already done after its header, so it passes without a pause.
        while (!ec && !parser.is_done()) {
          co_await http::async_read_some(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
          if (ec || parser.is_done()) break;
          pause.expires_after(*options.pauseBetweenBodyReads);
          co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
      } else {
        co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
      }
      if (ec) break;
      auto req = parser.release();

      LoopbackRequest record;
      record.method = std::string(req.method_string());
      record.target = std::string(req.target());
      for (const auto& field : req) {
        record.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      }
      record.body = std::move(req.body());
      record.connection = index;
      {
        // Recorded before the handler runs, so a test can see the request while its reply is still
        // delayed or held.
        std::lock_guard lock(mu);
        requests.push_back(record);
      }
      LoopbackResponse res = callHandler(record);
      if (res.delay.count() > 0) {
        // The read deadline is still running. Lifting it keeps a delay longer than idleTimeout
        // from failing a write that follows before a new deadline is set.
        stream.expires_never();
        asio::steady_timer wait(ctx);
        wait.expires_after(res.delay);
        co_await wait.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
      if (res.holdUntil) {
        res.holdUntil->noteArrival();
        stream.expires_never();
        asio::steady_timer wait(ctx);
        // Checks the gate every millisecond through a timer. Blocking on it instead would stop the
        // one thread, and with it all other sessions.
        while (!res.holdUntil->isOpen()) {
          wait.expires_after(std::chrono::milliseconds(1));
          co_await wait.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
      }
      // Comes after the delay and the hold, so a drop can be combined with either; the client then
      // sees the connection close without a reply.
      if (res.dropWithoutReply) break;
      if (res.stallAfterBodyBytes) {
        http::response<http::empty_body> out{static_cast<http::status>(res.status), req.version()};
        bool framed = false;
        fillHeaders(out, res, framed);
        // Announces the full body although only part of it follows: with 10 bytes and a stall
        // after 4, the client reads a length of 10, gets 4 bytes and waits for 6.
        if (!framed) out.content_length(res.body.size());
        http::response_serializer<http::empty_body> sr{out};
        co_await http::async_write_header(stream, sr, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
        // A stall point beyond the body sends all of it and then keeps the connection open and
        // silent.
        std::size_t n = std::min(*res.stallAfterBodyBytes, res.body.size());
        co_await asio::async_write(stream, asio::buffer(res.body.data(), n),
                                   asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
        // Silence until the client gives up and closes (or the server stops).
        stream.expires_never();
        char sink[256];
        for (;;) {
          // Reading is how the client's close is noticed; the bytes that arrive are dropped.
          co_await stream.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
          if (ec) break;
        }
        break;
      }
      // Zero is kept out because the loop below would not advance; such a reply is sent in the
      // ordinary way.
      if (res.trickleBytes && *res.trickleBytes > 0) {
        http::response<http::empty_body> out{static_cast<http::status>(res.status), req.version()};
        bool framed = false;
        fillHeaders(out, res, framed);
        if (!framed) out.content_length(res.body.size());
        out.keep_alive(false);
        http::response_serializer<http::empty_body> sr{out};
        // The reply may take longer than idleTimeout as a whole, so no deadline applies to it.
        stream.expires_never();
        co_await http::async_write_header(stream, sr, asio::redirect_error(asio::use_awaitable, ec));
        asio::steady_timer pause(ctx);
        // Pauses before each piece, the first included: 10 bytes in pieces of 4 go out as 4, 4 and
        // 2 after three pauses. A write that fails, as when the client has gone, ends it.
        for (std::size_t at = 0; !ec && at < res.body.size(); at += *res.trickleBytes) {
          pause.expires_after(res.trickleEvery);
          co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
          if (ec) break;
          std::size_t n = std::min(*res.trickleBytes, res.body.size() - at);
          co_await asio::async_write(stream, asio::buffer(res.body.data() + at, n),
                                     asio::redirect_error(asio::use_awaitable, ec));
        }
        // Closes only the sending side first, so the client reads the end of the stream after the
        // last byte.
        stream.socket().shutdown(tcp::socket::shutdown_send, ec);
        break;
      }
      bool keepAlive = req.keep_alive() && !res.closeConnection;
      stream.expires_after(options.idleTimeout);
      bool framed = false;
      // A HEAD reply carries the length its body would have had but no body, whose bytes the
      // client would take for the start of the next reply.
      if (req.method() == http::verb::head) {
        http::response<http::empty_body> out{static_cast<http::status>(res.status), req.version()};
        fillHeaders(out, res, framed);
        if (!framed) out.content_length(res.body.size());
        out.keep_alive(keepAlive);
        http::response_serializer<http::empty_body> sr{out};
        co_await http::async_write_header(stream, sr, asio::redirect_error(asio::use_awaitable, ec));
      } else {
        http::response<http::string_body> out{static_cast<http::status>(res.status), req.version()};
        fillHeaders(out, res, framed);
        out.body() = res.body;
        // Derives Content-Length from the body, unless the handler framed the reply itself.
        if (!framed) out.prepare_payload();
        out.keep_alive(keepAlive);
        co_await http::async_write(stream, out, asio::redirect_error(asio::use_awaitable, ec));
      }
      if (ec) break;
      if (!keepAlive) {
        stream.socket().shutdown(tcp::socket::shutdown_send, ec);
        break;
      }
    }
  }
};

// Binds to port 0, so the kernel picks a free port, which is read back once bound. The socket
// listens before the thread starts, so a client may connect as soon as the constructor returns;
// the kernel queues it until acceptLoop runs. port is not written after that, which is why it can
// be read without the mutex.
LoopbackHttpServer::LoopbackHttpServer(Handler handler, LoopbackServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(handler), options)) {
  auto& i = *impl_;
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  i.acceptor.open(endpoint.protocol());
  i.acceptor.set_option(tcp::acceptor::reuse_address(true));
  i.acceptor.bind(endpoint);
  // A slow reader keeps its receive buffer to 1 MiB: with the kernel's
  // loopback default several megabytes would sit in it after the client has
  // sent its last byte, and draining them is silent. (Far above one loopback
  // segment of 64 KiB, so the window never waits on a probe.)
  if (options.pauseBetweenBodyReads) i.acceptor.set_option(asio::socket_base::receive_buffer_size(1 << 20));
  i.acceptor.listen(asio::socket_base::max_listen_connections);
  i.port = i.acceptor.local_endpoint().port();
  asio::co_spawn(i.ctx, i.acceptLoop(), asio::detached);
  i.lifetimeTimer.expires_after(options.lifetime);
  // Ends a server that outlives its allowed lifetime. The thread then finishes but stays joinable,
  // so stop still has to join it. A cancelled timer reports an error and stops nothing.
  i.lifetimeTimer.async_wait([&i](boost::system::error_code ec) {
    if (!ec) i.ctx.stop();
  });
  i.thread = std::thread([&i] { i.ctx.run(); });
}

LoopbackHttpServer::~LoopbackHttpServer() { stop(); }

// Can be called again, as a joined thread is no longer joinable. The join waits for a handler that
// is running, so stop must not be called from a handler, which would be joining its own thread.
// Recorded requests stay readable afterwards.
void LoopbackHttpServer::stop() {
  if (!impl_->thread.joinable()) return;
  impl_->ctx.stop();
  impl_->thread.join();
}

std::uint16_t LoopbackHttpServer::port() const { return impl_->port; }

std::string LoopbackHttpServer::origin() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port);
}

std::string LoopbackHttpServer::url(std::string_view target) const {
  return origin() + std::string(target);
}

std::vector<LoopbackRequest> LoopbackHttpServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

std::size_t LoopbackHttpServer::requestCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests.size();
}

// Includes the connections refused for exceeding maxConnections.
std::size_t LoopbackHttpServer::connectionCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->connections;
}

// Clears the requests only; the connection count runs on.
void LoopbackHttpServer::clearRequests() {
  std::lock_guard lock(impl_->mu);
  impl_->requests.clear();
}

// ---- StalledListener ----

namespace {

// Starts a connection without waiting for it. The result of connect is not looked at, as a
// non-blocking one normally reports that it is in progress; connectCompletes finds out how it
// went.
int connectNonBlocking(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  return fd;
}

// A socket becomes ready for writing when its connection attempt ends, whether it worked or not,
// so SO_ERROR has to tell the two apart. A timeout counts as not completed.
bool connectCompletes(int fd, int waitMs) {
  pollfd p{fd, POLLOUT, 0};
  if (::poll(&p, 1, waitMs) <= 0) return false;
  int err = 0;
  socklen_t len = sizeof err;
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
  return err == 0;
}

}  // namespace

// Binds a port but does not listen on it, so connections are refused, while the bound socket keeps
// the port from being given to another. The kernel picks the number, as sin_port is left 0.
ClosedPort::ClosedPort() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("ClosedPort: socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The descriptor is closed by hand on failure, because the destructor does not run when a
  // constructor throws.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    throw std::runtime_error("ClosedPort: bind failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
}

ClosedPort::~ClosedPort() {
  if (fd_ >= 0) ::close(fd_);
}

std::string ClosedPort::url(std::string_view target) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(target);
}

// Listens with the smallest backlog and does not accept, so the queue fills up with its own
// connections. The constructor succeeds only once an attempt has failed to complete within 200 ms.
StalledListener::StalledListener() {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) throw std::runtime_error("StalledListener: socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 0) != 0) {
    ::close(listenFd_);
    throw std::runtime_error("StalledListener: bind or listen failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Fill the accept queue until a connection attempt no longer completes: from
  // then on the kernel drops further SYNs and connects hang.
  for (int i = 0; i < 16; ++i) {
    int fd = connectNonBlocking(port_);
    if (fd < 0) break;
    // The attempt that did not complete is kept as well, so the destructor closes it with the
    // others.
    fillers_.push_back(fd);
    if (!connectCompletes(fd, 200)) return;
  }
  // Reached when 16 attempts completed or a socket could not be made. As the constructor throws,
  // the descriptors have to be closed here.
  for (int fd : fillers_) ::close(fd);
  ::close(listenFd_);
  throw std::runtime_error("StalledListener: the backlog did not fill");
}

StalledListener::~StalledListener() {
  for (int fd : fillers_) ::close(fd);
  if (listenFd_ >= 0) ::close(listenFd_);
}

std::string StalledListener::url(std::string_view target) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(target);
}

}  // namespace vellari::test
