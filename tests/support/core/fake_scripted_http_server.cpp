/*
 * Queues a test's replies and hands them out one per request, first in, first out, while the
 * loopback server keeps the requests that lines() reads back.
 */
#include "support/core/fake_scripted_http_server.h"

namespace vellari::test {

// The handler uses mu_ and replies_, which are declared before server_ so that they are built
// before it and destroyed after it.
FakeScriptedHttpServer::FakeScriptedHttpServer()
    : server_([this](const LoopbackRequest&) {
        std::lock_guard lock(mu_);
        if (replies_.empty()) return LoopbackResponse::text("");
        LoopbackResponse reply = std::move(replies_.front());
        replies_.pop_front();
        return reply;
      }) {}

void FakeScriptedHttpServer::answer(LoopbackResponse reply) {
  std::lock_guard lock(mu_);
  replies_.push_back(std::move(reply));
}

void FakeScriptedHttpServer::answerXml(std::string xml, int status) {
  answer(LoopbackResponse::text(std::move(xml), status, "application/xml"));
}

void FakeScriptedHttpServer::answerEtag(std::string etag) {
  LoopbackResponse r = LoopbackResponse::text("");
  r.headers.emplace_back("ETag", std::move(etag));
  answer(std::move(r));
}

std::vector<std::string> FakeScriptedHttpServer::lines() const {
  std::vector<std::string> out;
  for (const auto& r : server_.requests()) out.push_back(r.method + " " + r.target);
  return out;
}

}  // namespace vellari::test
