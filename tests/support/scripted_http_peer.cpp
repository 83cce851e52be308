/*
 * Answers requests from a queue of prepared replies, first in, first out, without looking at the
 * request. The test appends replies while the server's thread takes them, so both sides lock the
 * same mutex.
 */
#include "support/scripted_http_peer.h"

namespace vellari::test {

ScriptedHttpPeer::ScriptedHttpPeer()
    : server_([this](const LoopbackRequest&) {
        std::lock_guard lock(mu_);
        // With the queue empty, a request gets status 200 and an empty body instead of waiting.
        if (replies_.empty()) return LoopbackResponse::text("");
        LoopbackResponse reply = std::move(replies_.front());
        replies_.pop_front();
        return reply;
      }) {}

void ScriptedHttpPeer::answer(LoopbackResponse reply) {
  std::lock_guard lock(mu_);
  replies_.push_back(std::move(reply));
}

void ScriptedHttpPeer::answerXml(std::string xml, int status) {
  answer(LoopbackResponse::text(std::move(xml), status, "application/xml"));
}

void ScriptedHttpPeer::answerEtag(std::string etag) {
  LoopbackResponse r = LoopbackResponse::text("");
  r.headers.emplace_back("ETag", std::move(etag));
  answer(std::move(r));
}

// Built from the server's own record, so requests that found no prepared reply are listed too.
std::vector<std::string> ScriptedHttpPeer::lines() const {
  std::vector<std::string> out;
  for (const auto& r : server_.requests()) out.push_back(r.method + " " + r.target);
  return out;
}

}  // namespace vellari::test
