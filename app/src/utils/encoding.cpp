/*
 * Turns bytes into Base64, hex and percent-encoded text, and reads Base64 and hex back. Both
 * Base64 alphabets share one encoder and one decoder, and the lookup tables are built at compile
 * time from the encoder's own alphabet strings, so the two directions agree. The public Base64
 * decoders settle the padding and total length first and then pass the bare symbols on. Malformed
 * input gives nullopt, not an exception.
 */
#include "utils/encoding.h"

#include <array>

namespace vellari {

namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode64(ByteView in, const char* alphabet, bool pad) {
  const std::size_t whole = in.size / 3, rest = in.size % 3;
  // One leftover byte needs two symbols and two bytes need three; padding fills either up to four.
  // Five bytes make 4 + 4 = 8 characters padded, or 4 + 3 = 7 without padding.
  const std::size_t tail = rest == 0 ? 0 : (pad ? 4 : rest + 1);
  // Written through a pointer into the final size: appending one character at
  // a time costs more than the cipher in front of it.
  std::string out(whole * 4 + tail, '\0');
  char* o = out.data();
  const std::uint8_t* p = in.data;
  for (std::size_t i = 0; i < whole; ++i, p += 3, o += 4) {
    // Three bytes become four 6-bit indexes: "Man" is 0x4D616E, which splits into 19, 22, 5 and
    // 46, giving "TWFu".
    std::uint32_t v = (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
    o[0] = alphabet[v >> 18];
    o[1] = alphabet[(v >> 12) & 63];
    o[2] = alphabet[(v >> 6) & 63];
    o[3] = alphabet[v & 63];
  }
  if (rest > 0) {
    std::uint32_t v = std::uint32_t{p[0]} << 16;
    if (rest == 2) v |= std::uint32_t{p[1]} << 8;
    *o++ = alphabet[v >> 18];
    *o++ = alphabet[(v >> 12) & 63];
    if (rest == 2) *o++ = alphabet[(v >> 6) & 63];
    if (pad) *o++ = '=';
    if (pad && rest == 1) *o++ = '=';
  }
  return out;
}

using Table = std::array<signed char, 256>;

constexpr Table makeTable(const char* alphabet) {
  Table t{};
  // -1 marks a byte outside the alphabet. The tables cover all 256 byte values, so a lookup needs
  // no range check as long as the char is first cast to unsigned.
  for (auto& e : t) e = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
  return t;
}

constexpr Table kStdTable = makeTable(kStd);
constexpr Table kUrlTable = makeTable(kUrl);

// Decodes `text` without its padding; a remainder of one symbol is invalid.
std::optional<Bytes> decode64(std::string_view text, const Table& table) {
  // A single leftover symbol carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  Bytes out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = table[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    // acc holds only the bits not yet written out. After "TW" (19, 22) it is 1238 with 12 bits:
    // 1238 >> 4 = 77 is 'M', and the low four bits, 6, wait for the next symbol.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  return out;
}

// Removes at most two "="; a third stays in the text and fails the table lookup, since "=" is in
// neither alphabet.
std::string_view stripPadding(std::string_view text) {
  std::size_t pads = 0;
  while (pads < 2 && pads < text.size() && text[text.size() - 1 - pads] == '=') ++pads;
  return text.substr(0, text.size() - pads);
}

}  // namespace

std::string base64Encode(ByteView bytes) { return encode64(bytes, kStd, true); }

std::string base64UrlEncode(ByteView bytes, bool pad) { return encode64(bytes, kUrl, pad); }

std::optional<Bytes> base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  return decode64(stripPadding(text), kStdTable);
}

std::optional<Bytes> base64UrlDecode(std::string_view text) {
  std::string_view body = stripPadding(text);
  // Once padding is present it must complete the last group: "TQ" and "TQ==" decode, "TQ=" does
  // not.
  if (body.size() != text.size() && text.size() % 4 != 0) return std::nullopt;
  return decode64(body, kUrlTable);
}

bool isStrictBase64(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return false;
  std::string_view body = stripPadding(text);
  if (body.empty()) return false;
  // The symbols are checked without building the bytes. With a length divisible by 4 and at most
  // two pads removed, a remainder of one symbol cannot occur here.
  for (char c : body) {
    if (kStdTable[static_cast<unsigned char>(c)] < 0) return false;
  }
  return true;
}

std::string hexEncode(ByteView bytes, bool upper) {
  std::string out;
  out.reserve(bytes.size * 2);
  for (std::size_t i = 0; i < bytes.size; ++i) {
    out += hexDigit(bytes.data[i] >> 4, upper);
    // hexDigit masks its argument to four bits, so the whole byte can be passed for the low digit.
    out += hexDigit(bytes.data[i], upper);
  }
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<Bytes> hexDecode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  Bytes out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = hexValue(text[i]), lo = hexValue(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

std::string percentEncode(std::string_view text, std::string_view keep, bool blankAsPlus) {
  std::string out;
  out.reserve(text.size());
  // Works on bytes, not characters: a two-byte UTF-8 letter such as é becomes "%C3%A9".
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    // A zero byte is escaped even when `keep` contains one. This test comes before the blank's, so
    // a blank listed in `keep` stays a blank despite `blankAsPlus`.
    if (isUnreservedChar(ch) || (c != 0 && keep.find(ch) != std::string_view::npos)) {
      out += ch;
    } else if (ch == ' ' && blankAsPlus) {
      out += '+';
    } else {
      out += '%';
      out += hexDigit(c >> 4, true);
      out += hexDigit(c, true);
    }
  }
  return out;
}

}  // namespace vellari
