// A small HTTP/1.1 listener on the IPv4 loopback address: it reads requests,
// hands each to a handler and writes the answer back, streaming bodies in
// chunks. All of its work runs on the app loop.
#pragma once

#include "components/webview/utils/http_message.h"
#include "runtime/task.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vellari {

// One request read from the front of `bytes` the way a connection reads it
// (the same limits on header and body), with what the answer needs to know.
struct ParsedLoopbackRequest {
  LocalHttpRequest request;
  bool keepAlive = false;
  unsigned version = 11;
  // The bytes the request took.
  std::size_t used = 0;
};
// Nullopt when `bytes` does not start with a complete, well-formed request.
std::optional<ParsedLoopbackRequest> parseLoopbackRequest(std::string_view bytes);

// The status line and header fields written before the body of `response`.
std::string loopbackResponseHead(const LocalHttpResponse& response, bool keepAlive, unsigned version);

class LoopbackHttpListener {
 public:
  using Handler = std::function<Task<LocalHttpResponse>(LocalHttpRequest)>;

  virtual ~LoopbackHttpListener() = default;

  // Binds 127.0.0.1 with a port of the system's choosing. Throws
  // boost::system::system_error when the address cannot be bound.
  static std::shared_ptr<LoopbackHttpListener> bind(std::chrono::seconds idleTimeout);

  virtual std::uint16_t port() const = 0;
  // Begins accepting connections (not awaited). Each connection is served
  // on its own; a connection idle for the time-out is closed.
  virtual void serve(Handler handler) = 0;
  // Closes the listener and every open connection.
  virtual Task<void> close() = 0;
};

}  // namespace vellari
