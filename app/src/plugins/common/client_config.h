// A client's configuration failures, raised while the client is built, marked
// so that the channel operation that builds the client fails with them as
// its own failure (BaseChannel::buildClient lets a ClientConfigFailure
// through).
#pragma once

#include "plugins/common/config_reader.h"
#include "services/sync/core/server/channels/base.h"

#include <stdexcept>

namespace vellari {

// A failure of type E marked as a client's configuration failure; it keeps
// E's type and text.
template <class E>
struct ClientConfigError : E, ClientConfigFailure {
  explicit ClientConfigError(const E& e) : E(e) {}
};

// The options `read` gives from a client's configuration. A missing key
// (ConfigStateError) or an endpoint that is no address
// (std::invalid_argument) is raised again as a ClientConfigError, so the
// channel operation that builds the client fails with it as its own failure.
template <class Read>
auto readClientOptions(Read read) -> decltype(read()) {
  try {
    return read();
  } catch (const ConfigStateError& e) {
    throw ClientConfigError<ConfigStateError>(e);
  } catch (const std::invalid_argument& e) {
    throw ClientConfigError<std::invalid_argument>(e);
  }
}

}  // namespace vellari
