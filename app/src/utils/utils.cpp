/*
 * Makes random ids, seals and opens texts and bytes with a secret, and hands addresses to the
 * system opener. Bytes take one of two paths by size: padded AES-CTR up to kFullCipherLimit, and
 * above it an XOR mask over a span at each end. Nothing in the output marks the path, so opening
 * infers it from the length, and at one ambiguous length from the last block. The text pair puts
 * Base64 around the full cipher.
 */
#include "utils/utils.h"

#include "runtime/await_platform.h"
#include "utils/cipher_core.h"
#include "utils/encoding.h"
#include "utils/exception.h"
#include "utils/plain_exception.h"
#include "utils/log.h"
#include "utils/text.h"
#include "utils/utf8.h"

#include <boost/url/parse.hpp>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <stdexcept>
#include <string_view>

namespace vellari {

namespace cipher {

namespace {

// Fetched once: an implicit fetch on every call costs more than ciphering a
// short text.
const EVP_CIPHER* ctrCipher(std::size_t keyLength) {
  // A fetch that fails leaves null for good, and is reported only when a key of that length is
  // asked for. The ciphers are shared by all calls and not freed.
  static EVP_CIPHER* aes128 = EVP_CIPHER_fetch(nullptr, "AES-128-CTR", nullptr);
  static EVP_CIPHER* aes192 = EVP_CIPHER_fetch(nullptr, "AES-192-CTR", nullptr);
  static EVP_CIPHER* aes256 = EVP_CIPHER_fetch(nullptr, "AES-256-CTR", nullptr);
  const EVP_CIPHER* c = nullptr;
  switch (keyLength) {
    case 16: c = aes128; break;
    case 24: c = aes192; break;
    case 32: c = aes256; break;
    default:
      throw std::invalid_argument("cipher key must be 16, 24 or 32 bytes, got " +
                                  std::to_string(keyLength));
  }
  if (!c) throw std::runtime_error("AES-CTR is not available");
  return c;
}

// Lets unique_ptr release the context on the throwing paths too.
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

}  // namespace

// Writes the index big-endian into the last eight bytes and leaves the first eight zero: 258
// (0x0102) gives b[14] = 1 and b[15] = 2. CTR mode counts the block up as one big-endian number,
// so this is the counter that block `index` has in a stream started at zero.
Block counterAt(std::uint64_t index) {
  Block b{};
  for (int i = 0; i < 8; ++i) b[15 - i] = static_cast<std::uint8_t>(index >> (8 * i));
  return b;
}

// CTR mode XORs the data with a key stream, so the same call both enciphers and deciphers, and the
// size need not be a multiple of the block.
void aesCtrInPlace(std::uint8_t* data, std::size_t size, std::string_view key,
                   const Block& counter) {
  // OpenSSL is not told the key's length and reads as many bytes as the cipher needs; choosing the
  // cipher by key.size() keeps that read inside the key.
  const EVP_CIPHER* c = ctrCipher(key.size());
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx ||
      EVP_EncryptInit_ex2(ctx.get(), c, reinterpret_cast<const unsigned char*>(key.data()),
                          counter.data(), nullptr) != 1) {
    throw std::runtime_error("AES-CTR set-up failed");
  }
  // EVP takes int lengths; the key stream continues across calls.
  constexpr std::size_t kChunk = std::size_t{1} << 30;
  for (std::size_t off = 0; off < size;) {
    int n = static_cast<int>(std::min(kChunk, size - off));
    int out = 0;
    // A stream mode holds nothing back, so each call must give as many bytes as it took and no
    // final call is needed.
    if (EVP_EncryptUpdate(ctx.get(), data + off, &out, data + off, n) != 1 || out != n) {
      throw std::runtime_error("AES-CTR failed");
    }
    off += static_cast<std::size_t>(n);
  }
}

std::vector<std::uint8_t> fullEncrypt(const std::uint8_t* data, std::size_t size,
                                      std::string_view key) {
  ctrCipher(key.size());  // refuse a bad key before copying anything
  // From 1 to kBlockSize, never 0: 20 bytes get 12 more, and 32 bytes get a whole block of 16. The
  // last byte can thus always be read as the padding length.
  std::size_t pad = kBlockSize - size % kBlockSize;
  std::vector<std::uint8_t> out;
  out.reserve(size + pad);
  out.assign(data, data + size);
  out.resize(size + pad, static_cast<std::uint8_t>(pad));
  aesCtrInPlace(out.data(), out.size(), key, kZeroCounter);
  return out;
}

std::vector<std::uint8_t> fullDecrypt(const std::uint8_t* data, std::size_t size,
                                      std::string_view key) {
  ctrCipher(key.size());
  // Padding makes every cipher text at least one block long, so an empty input is refused as well;
  // out.back() below depends on that.
  if (size == 0 || size % kBlockSize != 0) {
    throw std::runtime_error("cipher text is not a whole number of blocks");
  }
  std::vector<std::uint8_t> out(data, data + size);
  aesCtrInPlace(out.data(), out.size(), key, kZeroCounter);
  std::uint8_t pad = out.back();
  // The range test must come first: a larger value could step back past the start of the buffer,
  // and a 0 would pass all_of on an empty range.
  bool ok = pad >= 1 && pad <= kBlockSize &&
            std::all_of(out.end() - pad, out.end(), [pad](std::uint8_t b) { return b == pad; });
  if (!ok) throw std::runtime_error("invalid padding");
  out.resize(size - pad);
  return out;
}

// XOR undoes itself, so the same call with the same key masks and unmasks. The size does not
// change.
void maskHeadAndTail(std::uint8_t* data, std::size_t size, std::string_view key) {
  if (key.empty()) throw std::invalid_argument("masking needs a non-empty key");
  if (size <= kFullCipherLimit) throw std::invalid_argument("input too short for masking");
  const std::size_t k = key.size();
  // The key repeats along the offset in the whole buffer, not within the span: with a 5-byte key,
  // offset 12 uses key[2]. Unmasking therefore needs the complete buffer, not a piece of it.
  auto keyByte = [&](std::size_t i) { return static_cast<std::uint8_t>(key[i % k]); };
  for (std::size_t i = 0; i < kMaskSpan; ++i) data[i] ^= keyByte(i) ^ kHeadMask;
  for (std::size_t i = size - kMaskSpan; i < size; ++i) data[i] ^= keyByte(i) ^ kTailMask;
}

}  // namespace cipher

namespace {

constexpr std::string_view kIdAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// The count is narrowed to int, so callers must keep n small. On failure the buffer must not be
// used, hence the throw.
void secureRandom(std::uint8_t* out, std::size_t n) {
  if (RAND_bytes(out, static_cast<int>(n)) != 1) {
    throw std::runtime_error("secure random source failed");
  }
}

const std::uint8_t* bytesOf(const std::string& s) {
  return reinterpret_cast<const std::uint8_t*>(s.data());
}

// Percent-encodes what cannot stand in an address as it is (blanks, non-ASCII
// bytes, a "%" that starts no escape, ...), so that an address typed with
// such characters still opens, in its encoded form.
std::string encodeForLaunch(const std::string& url) {
  static constexpr std::string_view kUnsafe = " \"<>\\^`{|}";
  std::string out;
  out.reserve(url.size());
  for (std::size_t i = 0; i < url.size(); ++i) {
    auto c = static_cast<unsigned char>(url[i]);
    // A "%" followed by two hex digits is kept, so an address already encoded is not encoded
    // twice: "%20" stays, while "%zz" becomes "%25zz" and a "%2" at the very end becomes "%252".
    bool escape = c < 0x21 || c >= 0x7F || kUnsafe.find(static_cast<char>(c)) != std::string_view::npos ||
                  (c == '%' && !(i + 2 < url.size() && hexValue(url[i + 1]) >= 0 && hexValue(url[i + 2]) >= 0));
    if (escape) {
      out += '%';
      out += hexDigit(c >> 4, true);
      // The whole byte is passed, which needs hexDigit to look at the low four bits only.
      out += hexDigit(c, true);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

std::string genStrID() {
  // Rejection sampling keeps every character uniform: 248 = 4 * 62.
  constexpr std::uint8_t kLimit = 248;
  std::string id;
  id.reserve(16);
  std::uint8_t buf[32];
  while (id.size() < 16) {
    secureRandom(buf, sizeof buf);
    for (std::uint8_t b : buf) {
      // Bytes 248 to 255 are dropped, since b % 62 would otherwise favour the first eight
      // characters. The buffer is twice the length of the id, so one round is usually enough; the
      // loop draws again if not.
      if (b < kLimit && id.size() < 16) id += kIdAlphabet[b % kIdAlphabet.size()];
    }
  }
  return id;
}

std::string genUUID() {
  std::uint8_t b[16];
  secureRandom(b, sizeof b);
  // The masks keep the random low bits: 0xFF becomes 0x4F here and 0xBF in byte 8.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hexDigit(b[i] >> 4);
    out += hexDigit(b[i]);
  }
  return out;
}

std::string encrypt(const std::string& plain, const std::string& secret) {
  try {
    return base64Encode(cipher::fullEncrypt(bytesOf(plain), plain.size(), secret));
  } catch (...) {
    loger().error("encrypt error", std::current_exception());
    throw;
  }
}

std::string decrypt(const std::string& text, const std::string& secret) {
  std::string_view trimmed = trimWhiteSpace(text);
  // Such a text is taken as never encrypted and comes back untrimmed, without a log entry.
  if (!isStrictBase64(trimmed)) return text;
  try {
    auto cipherText = base64Decode(trimmed).value();
    auto plain = cipher::fullDecrypt(cipherText.data(), cipherText.size(), secret);
    // A wrong key can pass the padding check by chance, for instance when the last byte comes out
    // as 0x01, so this second test catches results that cannot be text.
    if (!utf8::isValid(std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size()))) {
      throw std::runtime_error("decrypted text is not valid UTF-8");
    }
    return std::string(plain.begin(), plain.end());
  } catch (...) {
    loger().error("decrypt error", std::current_exception());
    return text;
  }
}

namespace {

// In is deduced as const Bytes& or as Bytes, so one body serves both overloads.
template <class In>
Bytes sealBytes(In&& bytes, const std::string& secret) {
  try {
    if (bytes.size() <= cipher::kFullCipherLimit) {
      return cipher::fullEncrypt(bytes.data(), bytes.size(), secret);
    }
    // Copies an lvalue and takes over the buffer of an rvalue. In the second case the caller's
    // bytes are gone even if masking then throws, as it does for an empty key.
    Bytes out = std::forward<In>(bytes);
    cipher::maskHeadAndTail(out.data(), out.size(), secret);
    return out;
  } catch (...) {
    loger().error("encrypt bytes error", std::current_exception());
    throw;
  }
}

}  // namespace

Bytes fasterEncryptBytes(const Bytes& bytes, const std::string& secret) {
  return sealBytes(bytes, secret);
}

Bytes fasterEncryptBytes(Bytes&& bytes, const std::string& secret) {
  return sealBytes(std::move(bytes), secret);
}

namespace {

// A full cipher of a plaintext of exactly kFullCipherLimit bytes is longer than
// the limit; it ends in one whole block of padding (sixteen 0x10 bytes), which
// a masked input of that size shows only by a 2^-128 chance. Only the last
// block is deciphered to tell.
bool isFullCipherOfLimitSize(const Bytes& bytes, std::string_view key) {
  if (bytes.size() != cipher::kLargestFullCipher) return false;
  // Masking takes a key of any length; only a valid AES key can have made a full cipher.
  if (key.size() != 16 && key.size() != 24 && key.size() != 32) return false;
  cipher::Block last;
  // Works on a copy, so the input is still intact for whichever path follows.
  std::copy(bytes.end() - cipher::kBlockSize, bytes.end(), last.begin());
  // The last block's index is 524304 / 16 - 1 = 32768; starting the counter there gives its key
  // stream without going through the blocks before it.
  cipher::aesCtrInPlace(last.data(), last.size(), key,
                        cipher::counterAt(bytes.size() / cipher::kBlockSize - 1));
  return std::all_of(last.begin(), last.end(),
                     [](std::uint8_t b) { return b == cipher::kBlockSize; });
}

template <class In>
Bytes openBytes(In&& bytes, const std::string& secret) {
  try {
    // Padding adds 1 to 16 bytes. A plaintext of 524287 bytes gives 524288, still within the
    // limit, but one of 524288 gives 524304, a length that a masked input can have too. The second
    // test settles that one case.
    if (bytes.size() <= cipher::kFullCipherLimit || isFullCipherOfLimitSize(bytes, secret)) {
      return cipher::fullDecrypt(bytes.data(), bytes.size(), secret);
    }
    Bytes out = std::forward<In>(bytes);
    cipher::maskHeadAndTail(out.data(), out.size(), secret);
    return out;
  } catch (...) {
    loger().error("decrypt bytes error", std::current_exception());
    throw;
  }
}

}  // namespace

Bytes fasterDecryptBytes(const Bytes& bytes, const std::string& secret) {
  return openBytes(bytes, secret);
}

Bytes fasterDecryptBytes(Bytes&& bytes, const std::string& secret) {
  return openBytes(std::move(bytes), secret);
}

// Does not consider masking, whatever the size, so it suits only data known to be fully
// enciphered.
Bytes decryptBytes(const Bytes& bytes, const std::string& secret) {
  try {
    return cipher::fullDecrypt(bytes.data(), bytes.size(), secret);
  } catch (...) {
    loger().error("decrypt bytes error", std::current_exception());
    return bytes;
  }
}

// The address is taken by value so that it lives in the coroutine frame and is still there for the
// error message after the co_await.
Task<void> openUrlByLaunch(std::string url) {
  std::string encoded = encodeForLaunch(url);
  if (!boost::urls::parse_uri_reference(encoded)) {
    throw std::invalid_argument("Invalid address: " + url);
  }
  // The system would hand any other scheme to whatever program claims it
  // (file managers, terminals, other apps' own schemes): only web pages and
  // mail leave the app.
  auto absolute = boost::urls::parse_uri(encoded);
  // A relative reference such as "a/b" passes the first parse but not this one, and is then
  // refused with the scheme "none". Lower-casing lets "HTTP:" through.
  std::string scheme = absolute ? toLowerAscii(absolute->scheme()) : std::string();
  if (scheme != "http" && scheme != "https" && scheme != "mailto") {
    throw PlainException("unsupported url scheme: " + (scheme.empty() ? std::string("none") : scheme));
  }
  // The shared pointer, held here and in the callable, keeps the opener alive while the request is
  // pending.
  std::shared_ptr<platform::UrlOpener> opener = platform::current().urlOpener;
  requireService(opener, "urlOpener");
  // A named callable: gcc 12 destroys capturing temporaries inside a
  // co_await expression twice.
  auto start = [opener, encoded](platform::Completion<bool> done) {
    opener->open(encoded, std::move(done));
  };
  bool opened = co_await awaitPlatform<bool>(start);
  if (!opened) throw PlainException("Could not launch " + url);
}

}  // namespace vellari
