/*
 * Builds the text that asks for several ranges and turns the reply back into bytes of the file.
 * piecesOfRangedReply sorts a reply by status and content type into pieces that carry their file
 * offset, and rangeFromPieces then cuts a wanted range out of them. Header positions include their
 * last byte, while the code works with an offset and a length, so the conversions add or subtract
 * one. A reply that does not parse gives nullopt rather than an exception.
 */
#include "plugins/common/byte_ranges.h"

#include "utils/text.h"

#include <charconv>

namespace vellari {

namespace {

// Takes digits only: from_chars accepts no sign or leading space for an unsigned value, the end
// check refuses trailing text such as "12x", and a number too large for 64 bits comes back as an
// error.
std::optional<std::uint64_t> decimalOf(std::string_view text) {
  std::uint64_t value = 0;
  if (text.empty()) return std::nullopt;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The boundary parameter of a multipart Content-Type, unquoted; empty when
// the type is not multipart/byteranges or names none.
std::string byterangesBoundary(std::string_view contentType) {
  const std::size_t semicolon = contentType.find(';');
  if (!equalsIgnoreCaseAscii(trimAscii(contentType.substr(0, semicolon)), "multipart/byteranges")) return {};
  std::string_view params = semicolon == std::string_view::npos ? std::string_view() : contentType.substr(semicolon);
  while (!params.empty()) {
    // Each round starts with params at a ";", which is why the rest is cut at `next` and not after
    // it.
    params.remove_prefix(1);  // the ";"
    const std::size_t next = params.find(';');
    std::string_view param = trimAscii(params.substr(0, next));
    params = next == std::string_view::npos ? std::string_view() : params.substr(next);
    if (!startsWithIgnoreCaseAscii(param, "boundary=")) continue;
    std::string_view value = trimAscii(param.substr(9));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    return std::string(value);
  }
  return {};
}

// The line of `body` that starts at `at`, without its CRLF (or bare LF);
// `at` moves past it. Nothing when no line end follows.
std::optional<std::string_view> takeLine(std::string_view body, std::size_t& at) {
  // Searching for LF alone lets one search serve both line endings; a CR before it is dropped
  // below.
  const std::size_t end = body.find('\n', at);
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view line = body.substr(at, end - at);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  at = end + 1;
  return line;
}

// The parts of a multipart/byteranges body, each at its Content-Range.
std::optional<std::vector<ReplyPiece>> multipartPieces(std::string_view body, const std::string& boundary) {
  const std::string delimiter = "--" + boundary;
  std::vector<ReplyPiece> pieces;
  std::size_t at = 0;
  for (;;) {
    // The search starts behind the previous part's bytes, so content that happens to contain the
    // delimiter is not taken for one. It also skips text before the first delimiter and the line
    // break that ends a part.
    const std::size_t found = body.find(delimiter, at);
    if (found == std::string_view::npos) return std::nullopt;
    at = found + delimiter.size();
    // "--" straight after the delimiter marks the closing one. A body that ends without it runs
    // into the npos case above and is refused whole, even if earlier parts were read.
    if (body.substr(at, 2) == "--") break;
    if (!takeLine(body, at)) return std::nullopt;  // the rest of the delimiter line
    std::optional<ContentRange> range;
    for (;;) {
      std::optional<std::string_view> line = takeLine(body, at);
      if (!line) return std::nullopt;
      // An empty line ends the part's headers and leaves `at` on the first content byte.
      if (line->empty()) break;
      const std::size_t colon = line->find(':');
      if (colon != std::string_view::npos && equalsIgnoreCaseAscii(trimAscii(line->substr(0, colon)), "content-range"))
        range = parseContentRange(trimAscii(line->substr(colon + 1)));
    }
    // Compared with what is left of the body, not as at + length, because a huge length from the
    // header could wrap that sum.
    if (!range || range->length > body.size() - at) return std::nullopt;
    pieces.push_back(ReplyPiece{range->first, std::string(body.substr(at, range->length)), range->total});
    at += range->length;
  }
  if (pieces.empty()) return std::nullopt;
  return pieces;
}

}  // namespace

std::string multiRangeHeader(const std::vector<ByteRange>& ranges) {
  std::string out;
  for (const ByteRange& r : ranges) {
    // An empty range has no last byte to name: at offset 0, the subtraction below would wrap
    // around.
    if (r.length == 0) continue;
    out += out.empty() ? "bytes=" : ",";
    // The last position is inclusive: offset 20 with length 5 gives "20-24".
    out += std::to_string(r.offset) + "-" + std::to_string(r.offset + r.length - 1);
  }
  return out;
}

std::optional<ContentRange> parseContentRange(std::string_view value) {
  value = trimAscii(value);
  if (!startsWithIgnoreCaseAscii(value, "bytes ")) return std::nullopt;
  value = trimAscii(value.substr(6));
  const std::size_t dash = value.find('-');
  const std::size_t slash = value.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return std::nullopt;
  std::optional<std::uint64_t> first = decimalOf(value.substr(0, dash));
  std::optional<std::uint64_t> last = decimalOf(value.substr(dash + 1, slash - dash - 1));
  if (!first || !last || *last < *first) return std::nullopt;
  // Both ends count, so "bytes 0-9/200" gives first 0 and length 10.
  ContentRange out{*first, *last - *first + 1, std::nullopt};
  const std::string_view total = value.substr(slash + 1);
  if (total != "*") {
    out.total = decimalOf(total);
    // The last position must lie inside the file: "0-9/9" is refused, since byte 9 needs a total
    // of at least 10. With "*" the total stays unset.
    if (!out.total || *out.total <= *last) return std::nullopt;
  }
  return out;
}

std::optional<std::vector<ReplyPiece>> piecesOfRangedReply(HttpResponse response) {
  std::vector<ReplyPiece> whole(1);
  if (response.statusCode == 200) {
    // The size is taken before the body is moved out on the next line.
    whole[0].total = response.body.size();
    whole[0].bytes = std::move(response.body);
    return whole;
  }
  if (response.statusCode != 206) return std::nullopt;
  const std::string boundary = byterangesBoundary(response.headers.get("content-type").value_or(""));
  // Without a boundary the reply is read as a single range, which then needs a Content-Range of
  // its own.
  if (!boundary.empty()) return multipartPieces(response.body, boundary);
  std::optional<ContentRange> range = parseContentRange(response.headers.get("content-range").value_or(""));
  if (!range || range->length != response.body.size()) return std::nullopt;
  whole[0] = ReplyPiece{range->first, std::move(response.body), range->total};
  return whole;
}

// The end is cut to the file's total when a piece tells it: offset 90 and length 20 in a file of
// 100 bytes give end 100, so 10 bytes. Without a total, a piece that stops early does not count as
// the file's end, and the result is nullopt.
std::optional<std::string> rangeFromPieces(const std::vector<ReplyPiece>& pieces, const ByteRange& range) {
  if (range.length == 0) return std::string();
  std::optional<std::uint64_t> total;
  for (const ReplyPiece& p : pieces) {
    if (p.total) total = p.total;
  }
  std::uint64_t end = range.offset + range.length;
  if (total) {
    if (range.offset >= *total) return std::string();
    end = std::min(end, *total);
  }
  for (const ReplyPiece& p : pieces) {
    // One piece must hold the whole span; neighbouring pieces are not joined.
    if (p.offset <= range.offset && p.offset + p.bytes.size() >= end)
      return p.bytes.substr(static_cast<std::size_t>(range.offset - p.offset), static_cast<std::size_t>(end - range.offset));
  }
  return std::nullopt;
}

}  // namespace vellari
