/*
 * Checks asking for byte ranges over HTTP and reading the replies: ranges given as offset and
 * length become a header value, a reply is split into pieces at known offsets, and a wanted range
 * is then cut out of those pieces. Content-Range parsing has its own test, as it places the pieces
 * of a 206 reply. The reply tests build responses by hand with reply() and multipart(), so no
 * server is involved. Malformed input is expected to give an empty optional, not a partial result.
 */
#include "plugins/common/byte_ranges.h"

#include <gtest/gtest.h>

namespace vellari {
namespace {

TEST(ByteRangesTest, TheHeaderNamesEveryRangeThatHasAByte) {
  // A range is offset and length, while the header names the last byte inclusively: 200000 + 4097
  // - 1 = 204096.
  EXPECT_EQ(multiRangeHeader({{0, 4096}, {200000, 4097}}), "bytes=0-4095,200000-204096");
  EXPECT_EQ(multiRangeHeader({{5, 1}}), "bytes=5-5");
  // Empty ranges are dropped, as the first-last form can't express zero bytes.
  EXPECT_EQ(multiRangeHeader({{0, 0}, {7, 3}, {9, 0}}), "bytes=7-9");
  // With no byte left to ask for, the result is an empty string and not a bare "bytes=".
  EXPECT_EQ(multiRangeHeader({{3, 0}}), "");
}

TEST(ByteRangesTest, ContentRangeForms) {
  struct Case {
    const char* value;
    // The length counts both ends, so 19990-19999 gives 19999 - 19990 + 1 = 10. The total is empty
    // when the header has * in its place.
    std::optional<std::uint64_t> first, length, total;
  };
  const Case cases[] = {
      {"bytes 0-9/200", 0, 10, 200},
      {"bytes 19990-19999/20000", 19990, 10, 20000},
      {"  BYTES 5-5/*  ", 5, 1, std::nullopt},
      {"bytes 0-9/10", 0, 10, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    std::optional<ContentRange> range = parseContentRange(c.value);
    // ASSERT and not EXPECT, because the lines below dereference the optional.
    ASSERT_TRUE(range);
    EXPECT_EQ(range->first, c.first);
    EXPECT_EQ(range->length, c.length);
    EXPECT_EQ(range->total, c.total);
  }
  // A last byte before the first, or at or past the total; other units; an
  // unsatisfied range's form; missing parts; signs and blanks in numbers.
  for (const char* bad : {"bytes 9-0/20", "bytes 0-9/9", "items 0-9/20", "bytes */20", "bytes 0-9", "bytes -9/20",
                          "bytes 0-+9/20", "bytes 0-9/2 0", ""}) {
    EXPECT_FALSE(parseContentRange(bad)) << bad;
  }
}

HttpResponse reply(int status, std::vector<std::pair<std::string, std::string>> headers, std::string body) {
  HttpResponse r;
  r.statusCode = status;
  for (auto& [name, value] : headers) r.headers.add(name, value);
  r.body = std::move(body);
  return r;
}

// A multipart/byteranges body as Apache and rclone write it: a part's type
// and range, a blank line, its bytes.
std::string multipart(const std::string& boundary, const std::vector<std::pair<std::string, std::string>>& parts) {
  // The leading line break puts an empty preamble before the first delimiter, which the parser has
  // to skip.
  std::string out = "\r\n";
  for (const auto& [range, bytes] : parts) {
    out += "--" + boundary + "\r\nContent-Type: application/octet-stream\r\nContent-Range: " + range + "\r\n\r\n" +
           bytes + "\r\n";
  }
  return out + "--" + boundary + "--\r\n";
}

TEST(ByteRangesTest, ThePiecesOfEachFormOfReply) {
  // Part bytes that look like the delimiter, a blank line and a header: a
  // part is read by its length, not searched for its end.
  const std::string head = "\r\n--b1\r\nContent-Range: bytes 1-2/3\r\n\r\n";
  // The head text is 38 bytes long, so its part is announced as 0-37. A parser that searched for
  // --b1 would end this part too early and take the text inside it for another part.
  const std::string body = multipart("b1", {{"bytes 0-" + std::to_string(head.size() - 1) + "/5000", head},
                                            {"bytes 4990-4999/5000", "0123456789"}});
  for (const char* type : {"multipart/byteranges; boundary=b1", "Multipart/ByteRanges;charset=x; boundary=\"b1\""}) {
    SCOPED_TRACE(type);
    auto pieces = piecesOfRangedReply(reply(206, {{"Content-Type", type}}, body));
    ASSERT_TRUE(pieces);
    ASSERT_EQ(pieces->size(), 2u);
    EXPECT_EQ((*pieces)[0].offset, 0u);
    EXPECT_EQ((*pieces)[0].bytes, head);
    EXPECT_EQ((*pieces)[0].total, 5000u);
    EXPECT_EQ((*pieces)[1].offset, 4990u);
    EXPECT_EQ((*pieces)[1].bytes, "0123456789");
  }

  // A 206 that isn't multipart is one piece placed by its Content-Range: 10-13 covers the four
  // bytes, and * leaves the total unknown.
  auto single = piecesOfRangedReply(reply(206, {{"Content-Range", "bytes 10-13/*"}}, "abcd"));
  ASSERT_TRUE(single);
  ASSERT_EQ(single->size(), 1u);
  EXPECT_EQ((*single)[0].offset, 10u);
  EXPECT_EQ((*single)[0].bytes, "abcd");
  EXPECT_EQ((*single)[0].total, std::nullopt);

  // A 200 carries the file from its start, so the offset is 0 and the body's own size, 10, is the
  // total.
  auto whole = piecesOfRangedReply(reply(200, {}, "whole file"));
  ASSERT_TRUE(whole);
  ASSERT_EQ(whole->size(), 1u);
  EXPECT_EQ((*whole)[0].offset, 0u);
  EXPECT_EQ((*whole)[0].bytes, "whole file");
  EXPECT_EQ((*whole)[0].total, 10u);

  const std::vector<std::pair<std::string, std::string>> byteranges = {{"Content-Type", "multipart/byteranges; boundary=b1"}};
  struct Bad {
    const char* name;
    HttpResponse response;
  };
  // One bad part spoils the entire reply. For example 0-99 announces 100 bytes but four follow,
  // and a body without the closing --b1-- is refused even though its one part is complete.
  const Bad bad[] = {
      {"206 without Content-Range", reply(206, {}, "abcd")},
      {"a body longer than its range", reply(206, {{"Content-Range", "bytes 0-2/9"}}, "abcd")},
      {"a part without Content-Range",
       reply(206, byteranges, "--b1\r\nContent-Type: text/plain\r\n\r\nabcd\r\n--b1--\r\n")},
      {"a part shorter than its range", reply(206, byteranges, "--b1\r\nContent-Range: bytes 0-99/200\r\n\r\nabcd")},
      {"no closing delimiter", reply(206, byteranges, "--b1\r\nContent-Range: bytes 0-3/200\r\n\r\nabcd\r\n")},
      {"another boundary", reply(206, {{"Content-Type", "multipart/byteranges; boundary=zz"}}, body)},
      {"no part at all", reply(206, byteranges, "--b1--\r\n")},
      {"404", reply(404, {}, "")},
  };
  for (const Bad& b : bad) EXPECT_FALSE(piecesOfRangedReply(b.response)) << b.name;
}

TEST(ByteRangesTest, ARangeIsTakenOnlyFromPiecesThatShowAllOfIt) {
  // Two pieces of a 20-byte file, bytes 0-3 and 15-19, with a gap at 4-14. The second list differs
  // just in not knowing the total.
  const std::vector<ReplyPiece> known = {{0, "0123", 20}, {15, "fghij", 20}};
  const std::vector<ReplyPiece> unknown = {{0, "0123", std::nullopt}, {15, "fghij", std::nullopt}};
  struct Case {
    const char* name;
    // A reference, so known and unknown must outlive the table.
    const std::vector<ReplyPiece>& pieces;
    ByteRange range;
    std::optional<std::string> bytes;
  };
  // Empty text and nullopt differ: empty means there is nothing to deliver, nullopt that the
  // pieces can't tell. {15, 6} asks for bytes 15-20; with a total of 20 the five bytes up to 19
  // are the full answer, without it byte 20 may exist. {2, 4} needs bytes 4 and 5, which lie in
  // the gap.
  const Case cases[] = {
      {"a piece itself", known, {0, 4}, "0123"},
      {"inside a piece", known, {16, 2}, "gh"},
      {"cut where the file ends", known, {15, 6}, "fghij"},
      {"past the end", known, {20, 4}, ""},
      {"nothing asked", known, {7, 0}, ""},
      {"not shown", known, {5, 3}, std::nullopt},
      {"shown in part", known, {2, 4}, std::nullopt},
      {"without the total a shorter piece shows no end", unknown, {15, 6}, std::nullopt},
      {"without the total a piece that covers it", unknown, {15, 5}, "fghij"},
  };
  for (const Case& c : cases) EXPECT_EQ(rangeFromPieces(c.pieces, c.range), c.bytes) << c.name;
}

}  // namespace
}  // namespace vellari
