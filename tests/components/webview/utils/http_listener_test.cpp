// The loopback listener: requests parsed from bytes, response heads, and on
// the wire its header and body limits and its idle time-out, seen from a plain
// socket.
#include "components/webview/utils/body_source.h"
#include "components/webview/utils/http_listener.h"

#include "support/test_env.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>

namespace vellari {
namespace {

// Two requests back to back in one buffer. The parser takes the first alone and reports in `used`
// how many bytes it consumed, so the caller finds the next request at that offset.
TEST(ParseLoopbackRequest, ReadsRequestsOneAfterAnother) {
  std::string bytes =
      "GET /_vellari_static/a.js?x=1 HTTP/1.1\r\nHost: 127.0.0.1:9\r\nRange: bytes=0-1\r\n\r\n"
      "POST /x HTTP/1.0\r\nHost: localhost:9\r\nContent-Length: 3\r\n\r\nabc";
  auto first = parseLoopbackRequest(bytes);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->request.method, "GET");
  EXPECT_EQ(first->request.target, "/_vellari_static/a.js?x=1");
  // The field was sent as "Range" and is found as "range": the case of header names does not
  // matter.
  EXPECT_EQ(first->request.header("range"), "bytes=0-1");
  EXPECT_TRUE(first->keepAlive);
  // The version is written as two digits, so HTTP/1.1 is 11 and HTTP/1.0 would be 10.
  EXPECT_EQ(first->version, 11u);
  auto second = parseLoopbackRequest(std::string_view(bytes).substr(first->used));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->request.method, "POST");
  // Neither request has a Connection field, so the version decides: 1.1 stays open, 1.0 closes.
  EXPECT_FALSE(second->keepAlive);
  // `used` covers the head and the body. If the three bytes of "abc" were left out, the sum would
  // fall short and the next parse would start inside a body.
  EXPECT_EQ(first->used + second->used, bytes.size());
}

TEST(ParseLoopbackRequest, IncompleteOrMalformedBytesGiveNothing) {
  // Incomplete and malformed input give the same empty result. In order: no bytes, a head without
  // its blank line, 2 of 5 body bytes, a chunk with 2 of its 5 bytes, a header line without a
  // colon, a field of 17 KiB, and a body that is all there but, at 2,000,000 bytes, above the 1
  // MiB (1,048,576) limit.
  const std::string bad[] = {
      "",
      "GET / HTTP/1.1\r\nHost: x",
      "GET / HTTP/1.1\r\nContent-Length: 5\r\n\r\nab",
      "GET / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab",
      "GET / HTTP/1.1\r\nBad Header\r\n\r\n",
      "GET / HTTP/1.1\r\nX: " + std::string(17 * 1024, 'a') + "\r\n\r\n",
      "POST / HTTP/1.1\r\nContent-Length: 2000000\r\n\r\n" + std::string(2000000, 'a'),
  };
  // The message is cut to 60 characters because the last entry is about 2 MB long.
  for (const auto& b : bad) EXPECT_FALSE(parseLoopbackRequest(b)) << b.substr(0, 60);
}

TEST(LoopbackResponseHead, StatusFieldsAndConnection) {
  LocalHttpResponse r;
  r.status = 206;
  // A line break inside a value would end the field and let the rest pass for a header of its own.
  // Both characters are dropped, so "a\r\nb" goes out as "ab".
  r.headers = {{"content-type", "text/plain"}, {"x-bad", "a\r\nb"}};
  // Staying open is the default in HTTP/1.1, so the head has no connection field here. The two
  // checks below cover the cases that must be spelled out: closing in 1.1 and staying open in 1.0.
  EXPECT_EQ(loopbackResponseHead(r, true, 11),
            "HTTP/1.1 206 Partial Content\r\ncontent-type: text/plain\r\nx-bad: ab\r\n\r\n");
  EXPECT_EQ(loopbackResponseHead(r, false, 11).find("connection: close\r\n") != std::string::npos, true);
  EXPECT_NE(loopbackResponseHead(r, true, 10).find("connection: keep-alive\r\n"), std::string::npos);
}

// Connects to 127.0.0.1:port; reads give up after a minute (a guard against
// hanging, not a measurement).
int connectTo(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval guard{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
  // On failure the socket is closed here and -1 returned, so callers own a descriptor only when
  // the result is not negative.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

struct Received {
  std::string bytes;
  // Without this flag, a server that never closes would look the same as one that closed without
  // answering: both leave `bytes` empty.
  bool closedByServer = false;  // end of stream or reset, not the guard
};

// Everything the server sends until it closes the connection.
Received readToEnd(int fd) {
  Received r;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      r.bytes.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // errno means something only when n is negative, hence the order of the test. When the guard
    // runs out, recv fails with EAGAIN, and the flag stays false.
    r.closedByServer = n == 0 || errno == ECONNRESET;
    return r;
  }
}

// Sends `request` (as much of it as the server takes) and reads the answer.
Received exchange(std::uint16_t port, const std::string& request) {
  int fd = connectTo(port);
  // The empty result has closedByServer false, so a failed connection also fails the tests that
  // expect the server to close.
  if (fd < 0) return {};
  std::size_t sent = 0;
  while (sent < request.size()) {
    // send may take only part of the data, so the loop goes on from `sent`. MSG_NOSIGNAL turns a
    // write to a closed peer into an error return instead of a SIGPIPE that would end the test
    // process.
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server closed on us: what it answered still counts
    sent += static_cast<std::size_t>(n);
  }
  // This returns only when the server closes, so a request either asks for that with "Connection:
  // close" or waits for the idle time-out.
  Received r = readToEnd(fd);
  ::close(fd);
  return r;
}

class HttpListenerTest : public test::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    listener = test::run([]() -> Task<std::shared_ptr<LoopbackHttpListener>> {
      // The argument is the idle time-out. One second keeps the idle test short and is still far
      // below the 60 second guard of the client socket.
      co_return LoopbackHttpListener::bind(std::chrono::seconds(1));
    });
    // The lambdas get a plain pointer; the fixture's shared_ptr keeps the listener alive until
    // TearDown has closed it.
    auto* l = listener.get();
    test::run([l]() -> Task<void> {
      l->serve([](LocalHttpRequest request) -> Task<LocalHttpResponse> {
        LocalHttpResponse r;
        r.setHeader("content-length", "2");
        r.body = memoryBody(std::string("ok"));
        // The body, its length and the content-length field are set separately and have to agree:
        // two bytes for "ok".
        r.bodyLength = 2;
        co_return r;
      });
      co_return;
    });
  }
  void TearDown() override {
    auto* l = listener.get();
    test::run([l]() { return l->close(); });
    AppTest::TearDown();
  }
  // `extraHeaders` must be empty or end in a line break, because Content-Length follows it
  // directly. "Connection: close" makes the server hang up after the answer, so exchange() need
  // not sit out the idle time-out.
  std::string request(const std::string& extraHeaders, const std::string& body = {}) const {
    std::string r = "POST / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(listener->port()) +
                    "\r\nConnection: close\r\n" + extraHeaders;
    r += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    return r + body;
  }
  std::shared_ptr<LoopbackHttpListener> listener;
};

TEST_F(HttpListenerTest, HeaderAndBodySizeLimits) {
  constexpr std::size_t kMiB = 1024 * 1024;
  struct Case {
    std::string name;
    std::size_t headerBytes;
    std::size_t bodyBytes;
    bool answered;
  };
  // The header cases lie on either side of the limit, the body cases exactly on it: 1,048,576
  // bytes are accepted and 1,048,577 are not.
  const std::vector<Case> cases = {
      {"small", 10, 10, true},
      {"header of 15 KiB", 15 * 1024, 0, true},
      {"header of 17 KiB", 17 * 1024, 0, false},
      {"body of exactly 1 MiB", 10, kMiB, true},
      {"body one byte over 1 MiB", 10, kMiB + 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string header = "X-Fill: " + std::string(c.headerBytes, 'h') + "\r\n";
    Received r = exchange(listener->port(), request(header, std::string(c.bodyBytes, 'b')));
    EXPECT_TRUE(r.closedByServer);
    if (c.answered) {
      EXPECT_EQ(r.bytes.rfind("HTTP/1.1 200", 0), 0u) << r.bytes.substr(0, 200);
      EXPECT_TRUE(r.bytes.ends_with("\r\n\r\nok"));
    } else {
      // Too large a request gets no error status, just a closed connection.
      EXPECT_EQ(r.bytes, "") << "refused without calling the handler";
    }
  }
}

TEST_F(HttpListenerTest, AnIdleConnectionIsClosed) {
  // Nothing sent at all, and a kept-alive connection after its answer: the
  // server closes both by itself.
  int silent = connectTo(listener->port());
  ASSERT_GE(silent, 0);
  Received nothing = readToEnd(silent);
  ::close(silent);
  EXPECT_TRUE(nothing.closedByServer);
  EXPECT_EQ(nothing.bytes, "");

  int kept = connectTo(listener->port());
  ASSERT_GE(kept, 0);
  // There is no "Connection: close" here, so the connection stays open after the answer and only
  // the idle time-out can end the read below.
  std::string get = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(listener->port()) + "\r\n\r\n";
  ASSERT_EQ(::send(kept, get.data(), get.size(), MSG_NOSIGNAL), static_cast<ssize_t>(get.size()));
  Received answered = readToEnd(kept);
  ::close(kept);
  EXPECT_TRUE(answered.closedByServer);
  EXPECT_EQ(answered.bytes.rfind("HTTP/1.1 200", 0), 0u);
}

TEST_F(HttpListenerTest, AReaderThatDropsAFileMidwayLeavesTheServerServing) {
  // A file far larger than the socket's buffers, sent from the file itself:
  // each reader takes a little of it and resets the connection, so that the
  // server's next writes meet a peer that has gone (EPIPE, which by default
  // would also end the process).
  test::TempDir dir;
  const auto path = dir.path() / "large.bin";
  // 64 MiB, or 67,108,864 bytes, written below as 64 pieces of 1 MiB.
  const std::int64_t size = 64LL << 20;
  {
    std::ofstream out(path, std::ios::binary);
    std::string piece(1 << 20, 'x');
    for (std::int64_t i = 0; i < size; i += static_cast<std::int64_t>(piece.size())) out << piece;
  }
  // The handler's capture shares ownership, so the file stays open for as long as a response may
  // be sent from it.
  auto file = std::make_shared<const OpenFile>(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_GE(file->fd(), 0);
  auto fileListener = test::run([]() -> Task<std::shared_ptr<LoopbackHttpListener>> {
    co_return LoopbackHttpListener::bind(std::chrono::seconds(5));
  });
  auto* l = fileListener.get();
  test::run([l, file, size]() -> Task<void> {
    l->serve([file, size](LocalHttpRequest) -> Task<LocalHttpResponse> {
      LocalHttpResponse r;
      r.setHeader("content-length", std::to_string(size));
      r.body = fileBody(file, size);
      r.bodyLength = size;
      co_return r;
    });
    co_return;
  });
  const std::string get = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(l->port()) + "\r\n\r\n";
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    int fd = connectTo(l->port());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, get.data(), get.size(), MSG_NOSIGNAL), static_cast<ssize_t>(get.size()));
    char buf[4096];
    // Waiting for the first bytes makes sure that the answer is under way before the connection is
    // reset.
    ASSERT_GT(::recv(fd, buf, sizeof buf, 0), 0);
    // Lingering switched on with a time of zero makes close() send a reset at once instead of an
    // orderly end of stream.
    linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(fd);
  }
  // The server is still there, and answers whole.
  Received answered = exchange(l->port(), "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(answered.closedByServer);
  EXPECT_EQ(answered.bytes.rfind("HTTP/1.1 200", 0), 0u);
  const auto end = answered.bytes.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos);
  // The body starts 4 bytes after `end`, past the blank line, and must have the full size of the
  // file.
  EXPECT_EQ(static_cast<std::int64_t>(answered.bytes.size() - end - 4), size);
  // The fixture's TearDown closes only its own listener, so this one is closed here.
  test::run([l]() { return l->close(); });
}

}  // namespace
}  // namespace vellari
