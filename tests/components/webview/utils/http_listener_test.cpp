#include "components/webview/utils/http_listener.h"

#include <gtest/gtest.h>

namespace vellari {
namespace {

TEST(ParseLoopbackRequest, ReadsRequestsOneAfterAnother) {
  std::string bytes =
      "GET /_vellari_static/a.js?x=1 HTTP/1.1\r\nHost: 127.0.0.1:9\r\nRange: bytes=0-1\r\n\r\n"
      "POST /x HTTP/1.0\r\nHost: localhost:9\r\nContent-Length: 3\r\n\r\nabc";
  auto first = parseLoopbackRequest(bytes);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->request.method, "GET");
  EXPECT_EQ(first->request.target, "/_vellari_static/a.js?x=1");
  EXPECT_EQ(first->request.header("range"), "bytes=0-1");
  EXPECT_TRUE(first->keepAlive);
  EXPECT_EQ(first->version, 11u);
  auto second = parseLoopbackRequest(std::string_view(bytes).substr(first->used));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->request.method, "POST");
  EXPECT_FALSE(second->keepAlive);
  EXPECT_EQ(first->used + second->used, bytes.size());
}

TEST(ParseLoopbackRequest, IncompleteOrMalformedBytesGiveNothing) {
  const std::string bad[] = {
      "",
      "GET / HTTP/1.1\r\nHost: x",
      "GET / HTTP/1.1\r\nContent-Length: 5\r\n\r\nab",
      "GET / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab",
      "GET / HTTP/1.1\r\nBad Header\r\n\r\n",
      "GET / HTTP/1.1\r\nX: " + std::string(17 * 1024, 'a') + "\r\n\r\n",
      "POST / HTTP/1.1\r\nContent-Length: 2000000\r\n\r\n" + std::string(2000000, 'a'),
  };
  for (const auto& b : bad) EXPECT_FALSE(parseLoopbackRequest(b)) << b.substr(0, 60);
}

TEST(LoopbackResponseHead, StatusFieldsAndConnection) {
  LocalHttpResponse r;
  r.status = 206;
  r.headers = {{"content-type", "text/plain"}, {"x-bad", "a\r\nb"}};
  EXPECT_EQ(loopbackResponseHead(r, true, 11),
            "HTTP/1.1 206 Partial Content\r\ncontent-type: text/plain\r\nx-bad: ab\r\n\r\n");
  EXPECT_EQ(loopbackResponseHead(r, false, 11).find("connection: close\r\n") != std::string::npos, true);
  EXPECT_NE(loopbackResponseHead(r, true, 10).find("connection: keep-alive\r\n"), std::string::npos);
}

}  // namespace
}  // namespace vellari
