// Several byte ranges of one file asked for in one request: the Range header
// that names them all, and the reading of whatever the server answered (the
// ranges as a multipart/byteranges body, one range that covers them, or the
// whole file).
#pragma once

#include "net/http_types.h"
#include "services/sync/core/server/channels/base.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellari {

// One piece of a ranged reply: its bytes, where in the file they begin, and
// the file's whole length where the reply gave it.
struct ReplyPiece {
  std::uint64_t offset = 0;
  std::string bytes;
  std::optional<std::uint64_t> total;
};

// "bytes=a-b,c-d,..." for the ranges of at least one byte, in their order;
// empty when none has a byte.
std::string multiRangeHeader(const std::vector<ByteRange>& ranges);

// The value of a Content-Range header ("bytes 0-9/200", "bytes 0-9/*"): the
// first byte, the number of bytes and the total where it is given; nothing
// for any other form.
struct ContentRange {
  std::uint64_t first = 0;
  std::uint64_t length = 0;
  std::optional<std::uint64_t> total;
};
std::optional<ContentRange> parseContentRange(std::string_view value);

// The pieces of a 2xx reply to a GET with a Range header:
//  - 206 multipart/byteranges: each part at its Content-Range (a part's
//    length is taken from it, so the bytes may hold anything);
//  - 206 with a Content-Range: the body at that range;
//  - 200: the whole body from 0, its length the total.
// Nothing for a reply that cannot be read so (a 206 without Content-Range,
// a part without one, a body shorter than its ranges say, another status).
// A whole body is moved into its piece, not copied.
std::optional<std::vector<ReplyPiece>> piecesOfRangedReply(HttpResponse response);

// The bytes of `range` among `pieces`: at most its length from its offset,
// fewer where the file ends sooner (which only a piece's total tells; past
// the end, none). Nothing when the pieces do not show all of it.
std::optional<std::string> rangeFromPieces(const std::vector<ReplyPiece>& pieces, const ByteRange& range);

}  // namespace vellari
