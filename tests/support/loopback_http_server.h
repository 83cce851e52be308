// A small HTTP/1.1 server on 127.0.0.1 for tests that need a real HTTP server: the
// HTTP client, the web-service fake, the image cache, page information.
//
//   test::LoopbackHttpServer server([](const test::LoopbackRequest& req) {
//     if (req.path() == "/hello") return test::LoopbackResponse::text("hi");
//     return test::LoopbackResponse::text("missing", 404);
//   });
//   ... GET server.url("/hello") ...
//   EXPECT_EQ(server.requests().at(0).header("Accept"), std::nullopt);
//
// The server listens on a port the system picks and serves all connections
// asynchronously on a thread of its own (so tests may block on the app loop
// while it answers), with keep-alive. The handler runs on that thread: state
// it shares with the test needs a lock or atomics, and it must not block (a
// slow reply is `LoopbackResponse::delay`, which keeps other connections
// served meanwhile). Every request is recorded as it arrived (method, target,
// header fields in their order and spelling, body), so tests can assert the
// exact header list on the wire. The server stops when it is destroyed, on
// `stop`, or by itself after `LoopbackServerOptions::lifetime`.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vellari::test {

struct LoopbackRequest {
  std::string method;
  std::string target;  // as on the request line: path and query
  std::vector<std::pair<std::string, std::string>> headers;  // as received
  std::string body;
  std::size_t connection = 0;  // 1 for the first accepted connection, and so on

  // The first value of a header (case-insensitive name), or nullopt.
  std::optional<std::string> header(std::string_view name) const;
  bool hasHeader(std::string_view name) const { return header(name).has_value(); }
  // Header names in order, lower-cased (handy for comparing whole lists).
  std::vector<std::string> headerNames() const;
  // The target without its query.
  std::string path() const;
  // The raw query (after "?"), empty when there is none.
  std::string query() const;
};

// Holds replies until the test opens it, so that a test can act at a known
// point of an exchange instead of guessing a delay. A handler attaches it to
// a reply (`LoopbackResponse::holdUntil`); the server sends that reply once
// the gate is open. Thread-safe.
class LoopbackGate {
 public:
  void open() { open_ = true; }
  bool isOpen() const { return open_; }
  // Replies that have reached the gate so far (held now or let through).
  std::size_t arrived() const { return arrived_; }
  void noteArrival() { ++arrived_; }

 private:
  std::atomic<bool> open_{false};
  std::atomic<std::size_t> arrived_{0};
};

struct LoopbackResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Silence before the reply starts (the connection stays open, nothing is sent).
  std::chrono::milliseconds delay{0};
  // Close the connection after this reply.
  bool closeConnection = false;
  // Close the connection at once, without a reply.
  bool dropWithoutReply = false;
  // The reply waits at this gate until it opens.
  std::shared_ptr<LoopbackGate> holdUntil{};
  // Send the header and only this many bytes of the body, then stay silent
  // with the connection open (a transfer that stalls in the middle).
  std::optional<std::size_t> stallAfterBodyBytes{};
  // Send the body in pieces of this many bytes, each after `trickleEvery` of
  // silence: a slow transfer that keeps moving.
  std::optional<std::size_t> trickleBytes{};
  std::chrono::milliseconds trickleEvery{0};

  static LoopbackResponse text(std::string body, int status = 200,
                               std::string contentType = "text/plain; charset=utf-8");
  static LoopbackResponse json(std::string body, int status = 200);
  static LoopbackResponse redirect(int status, std::string location);
  // A download's reply as storage hosts give it: the whole `content` (200),
  // or for a request whose Range header names one byte range ("bytes=a-b",
  // "bytes=a-", "bytes=-n") 206 with those bytes and Content-Range, and 416
  // with "bytes */<size>" when the range starts at or after the end. A Range
  // header of any other form is ignored.
  static LoopbackResponse download(const LoopbackRequest& request, std::string content,
                                   std::string contentType = "application/octet-stream");
};

// One download of a file's content that a stand-in served: the file's path
// as the stand-in names it, and the request's Range header, if any.
struct LoopbackDownload {
  std::string path;
  std::optional<std::string> range;
};

struct LoopbackServerOptions {
  // The server stops itself after this long, whatever the test does.
  std::chrono::milliseconds lifetime{std::chrono::minutes(10)};
  // Idle keep-alive connections are closed after this long.
  std::chrono::milliseconds idleTimeout{std::chrono::seconds(30)};
  std::size_t maxBodyBytes = 256u << 20;
  // Connections beyond this many at once are closed on arrival.
  std::size_t maxConnections = 256;
  // When set, a request body is read one socket read (at most 64 KiB) at a
  // time with this pause after each: a peer that takes an upload slowly but
  // steadily.
  std::optional<std::chrono::milliseconds> pauseBetweenBodyReads{};
};

class LoopbackHttpServer {
 public:
  // The handler's reply; a handler that throws gives 500 "handler failed".
  // Content-Length is set from the body unless the handler sets
  // Content-Length or Transfer-Encoding itself. A HEAD request gets the
  // headers of the reply without its body.
  using Handler = std::function<LoopbackResponse(const LoopbackRequest&)>;

  explicit LoopbackHttpServer(Handler handler, LoopbackServerOptions options = {});
  ~LoopbackHttpServer();
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>"
  std::string origin() const;
  // origin() + target; target should start with "/".
  std::string url(std::string_view target) const;

  std::vector<LoopbackRequest> requests() const;
  std::size_t requestCount() const;
  std::size_t connectionCount() const;
  void clearRequests();

  // Stops serving and closes every connection. It is not an error to call it
  // more than once.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A port on 127.0.0.1 that refuses connections and stays refused: the socket
// is bound (so no other process can take the port while it lives) but never
// listens. A server's port after it stopped is no such thing, since tests
// running beside this one may be handed the number again.
class ClosedPort {
 public:
  ClosedPort();
  ~ClosedPort();
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url(std::string_view target) const;

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A listening socket on 127.0.0.1 that never accepts, its backlog filled, so
// that one more connection attempt stalls before the handshake completes: a
// connect time-out without a non-routable address.
class StalledListener {
 public:
  StalledListener();
  ~StalledListener();
  StalledListener(const StalledListener&) = delete;
  StalledListener& operator=(const StalledListener&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url(std::string_view target) const;

 private:
  int listenFd_ = -1;
  std::vector<int> fillers_;
  std::uint16_t port_ = 0;
};

}  // namespace vellari::test
