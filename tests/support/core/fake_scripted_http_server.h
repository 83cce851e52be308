// A loopback HTTP server that answers from a script, in order, and records what
// it was sent: for tests of a provider client's requests (addresses, headers,
// bodies) and of its reactions to the replies. Requests beyond the script get
// 200 with an empty body.
#pragma once

#include "support/loopback_http_server.h"

#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace vellari::test {

class FakeScriptedHttpServer {
 public:
  FakeScriptedHttpServer();
  FakeScriptedHttpServer(const FakeScriptedHttpServer&) = delete;
  FakeScriptedHttpServer& operator=(const FakeScriptedHttpServer&) = delete;

  void answer(LoopbackResponse reply);
  void answerXml(std::string xml, int status = 200);
  // An empty 200 reply with this ETag header.
  void answerEtag(std::string etag);

  // "http://127.0.0.1:<port>"
  std::string origin() const { return server_.origin(); }
  std::vector<LoopbackRequest> requests() const { return server_.requests(); }
  // "<METHOD> <target>" of every request, in order.
  std::vector<std::string> lines() const;

 private:
  std::mutex mu_;
  std::deque<LoopbackResponse> replies_;
  LoopbackHttpServer server_;
};

}  // namespace vellari::test
