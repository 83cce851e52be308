// Internal: one HTTP exchange (one hop, no redirects) on libcurl's multi
// interface, driven by the awaiting coroutine's io_context.
#pragma once

#include "net/http_error.h"
#include "net/http_types.h"
#include "runtime/task.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace vellari::detail {

struct TransferRequest {
  std::string method;
  std::string url;  // absolute, query included
  HttpHeaders headers;
  HttpBody body;
  std::chrono::milliseconds connectTimeout{0};  // 0: no limit of ours
  std::chrono::milliseconds receiveTimeout{0};
  std::chrono::milliseconds totalTimeout{0};
  // When set, a reply whose status passes `toFile` has its body written to
  // this file; other replies keep the body in memory.
  std::optional<std::filesystem::path> saveTo;
  std::function<bool(int status)> toFile;
  // When set (and the reply does not go to `saveTo`), a 2xx reply's body is
  // written here instead of into the response.
  std::shared_ptr<Bytes> bodyInto;
  // When set (and the reply does not go to `saveTo`), a 2xx reply's body is
  // handed here while it arrives; it wins over `bodyInto`.
  std::shared_ptr<ByteSink> bodySink;
  HttpProgress onProgress;
  std::optional<HttpCancelToken> cancelToken;
};

// Performs the exchange and returns the reply whatever its status. Throws
// HttpError (connect, timeout, cancelled or other) when there is no reply.
// The io_context of the awaiting coroutine must be run by one thread.
Task<HttpResponse> performTransfer(TransferRequest request);

// For tests: trust the authorities in this PEM file instead of the system's
// (a throwaway authority of the test's own); an empty path restores the
// system's. Verification itself stays on.
void setTrustedCaFileForTests(std::string pemPath);

}  // namespace vellari::detail
