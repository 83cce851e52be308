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

namespace vellari {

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
