// A request piece that several drive clients build their uploads with.
#pragma once

#include "net/http_types.h"

#include <cstdint>
#include <string>

namespace vellari {

// One piece of an upload session: a PUT of `bytes` at `offset` of `total`
// bytes to the session address, with "content-length" and "content-range"
// ("bytes <first>-<last>/<total>"), expecting JSON. The session address is
// the grant, so no authorization goes with it.
HttpRequest sessionPieceRequest(const std::string& session, std::uint64_t offset, std::string bytes,
                                std::uint64_t total);

}  // namespace vellari
