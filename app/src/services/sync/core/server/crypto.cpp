/*
 * Seals sync records with AES-256-GCM and masks asset files with an xorshift keystream. Both
 * envelopes start with the same magic, version, algorithm and nonce-length bytes, and the
 * algorithm byte decides which way an asset is read. The data key and the mask seed are SHA-256
 * digests of one secret under different labels, the seed also taking in the nonce. Masked bytes
 * can be handed on as they arrive, at any position, whereas a sealed body has to be complete
 * before its tag can be checked.
 */
#include "services/sync/core/server/crypto.h"

#include "services/sync/core/server/crypto_constants.h"
#include "utils/digest.h"
#include "utils/encoding.h"
#include "utils/json_text.h"
#include "vellari/platform/platform.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/crypto.h>

#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

namespace vellari {

namespace {

using namespace sync_crypto;

// Lets CipherCtx free the context on every way out of gcmSeal and gcmOpen, the throwing ones
// included.
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// Draws a new nonce for each envelope, since GCM must not see the same nonce twice under one key.
// A failing random source throws; returning the zeroed array would repeat a nonce.
std::array<std::uint8_t, 12> freshNonce() {
  std::array<std::uint8_t, 12> n{};
  if (RAND_bytes(n.data(), static_cast<int>(n.size())) != 1) {
    throw std::runtime_error("secure random source failed");
  }
  return n;
}

// SHA-256 of `text` into the 32 bytes at `out`; no copy of the digest is left behind.
void sha256(const std::string& text, std::uint8_t* out) {
  Bytes d = digest::sha256(text);
  std::memcpy(out, d.data(), d.size());
  OPENSSL_cleanse(d.data(), d.size());
}

// Fetched once: an implicit fetch on every call costs about as much as
// sealing a small record.
const EVP_CIPHER* gcmCipher() {
  // Lives as long as the process and is not freed. A failed fetch leaves null here, and each call
  // then throws.
  static EVP_CIPHER* gcm = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  if (!gcm) throw std::runtime_error("AES-256-GCM is not available");
  return gcm;
}

// Builds the whole envelope in one buffer: magic in bytes 0 to 3, version in 4, algorithm in 5,
// nonce length in 6, nonce in 7 to 18, then the cipher text and the 16-byte tag. checkDataEnvelope
// and gcmOpen rely on these offsets.
Bytes gcmSeal(const std::array<std::uint8_t, 32>& key, const std::array<std::uint8_t, 12>& nonce,
              const std::uint8_t* plain, std::size_t size) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) throw std::runtime_error("cipher context allocation failed");
  Bytes out(kDataHeaderLength + size + kTagLength);
  std::memcpy(out.data(), kMagic.data(), 4);
  out[4] = kVersion;
  out[5] = kAlgorithmGcm;
  out[6] = kNonceLength;
  std::memcpy(out.data() + 7, nonce.data(), 12);
  int len = 0;
  // The cipher's default nonce length is the envelope's 12 bytes.
  if (EVP_EncryptInit_ex2(ctx.get(), gcmCipher(), key.data(), nonce.data(), nullptr) != 1) {
    throw std::runtime_error("cipher initialisation failed");
  }
  std::uint8_t* body = out.data() + kDataHeaderLength;
  // GCM keeps the length, so the cipher text fills exactly `size` bytes and the tag goes right
  // behind it. An empty plaintext skips this call, and the envelope is then just header and tag.
  if (size > 0 && EVP_EncryptUpdate(ctx.get(), body, &len, plain, static_cast<int>(size)) != 1) {
    throw std::runtime_error("encryption failed");
  }
  int fin = 0;
  // The tag exists only once the encryption has been finalised, so the order of these two calls
  // matters.
  if (EVP_EncryptFinal_ex(ctx.get(), body + len, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, body + size) != 1) {
    throw std::runtime_error("encryption failed");
  }
  return out;
}

// Opens the body (cipher text and tag) that follows the header.
Bytes gcmOpen(const std::array<std::uint8_t, 32>& key, const std::uint8_t* nonce, const std::uint8_t* ct,
              std::size_t size) {
  // Without this check the subtraction below would wrap: 10 bytes less a 16-byte tag would become
  // a huge length.
  if (size < kTagLength) {
    throw SyncCipherError("sync encrypted file failed authentication");
  }
  std::size_t n = size - kTagLength;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) throw std::runtime_error("cipher context allocation failed");
  Bytes plain(n);
  int len = 0;
  if (EVP_DecryptInit_ex2(ctx.get(), gcmCipher(), key.data(), nonce, nullptr) != 1) {
    throw std::runtime_error("cipher initialisation failed");
  }
  if (n > 0 && EVP_DecryptUpdate(ctx.get(), plain.data(), &len, ct, static_cast<int>(n)) != 1) {
    throw SyncCipherError("sync encrypted file failed authentication");
  }
  // The control call takes a mutable pointer, hence the copy. The tag has to be set before the
  // final call, which does the comparison; until that succeeds, `plain` holds unverified bytes.
  std::uint8_t tag[16];
  std::memcpy(tag, ct + n, 16);
  int fin = 0;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), plain.data() + len, &fin) != 1) {
    // Never hand out a partial plaintext.
    OPENSSL_cleanse(plain.data(), plain.size());
    throw SyncCipherError("sync encrypted file failed authentication");
  }
  return plain;
}

// The data envelope's header checks, in the order a reader meets the fields.
void checkDataEnvelope(const Bytes& b) {
  // Seven bytes cover every field read below, up to the nonce length. The full header length is
  // tested last, so a short file with a wrong version is reported for its version rather than as
  // truncated.
  if (b.size() < 7) throw SyncFormatError("sync encrypted file is too short");
  if (std::memcmp(b.data(), kMagic.data(), 4) != 0) throw SyncFormatError("invalid sync encrypted file header");
  if (b[4] != kVersion) throw SyncFormatError("unsupported sync encrypted file version: " + std::to_string(b[4]));
  if (b[5] != kAlgorithmGcm) {
    throw SyncFormatError("unsupported sync encrypted file algorithm: " + std::to_string(b[5]));
  }
  if (b[6] != kNonceLength) throw SyncFormatError("unexpected sync encrypted nonce length: " + std::to_string(b[6]));
  if (b.size() < kDataHeaderLength) throw SyncFormatError("sync encrypted file nonce is truncated");
}

// Type names for the error text of parseJsonPayload; signed and unsigned integers both read "int".
// Kinds without a case of their own fall back to the library's name.
const char* jsonTypeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::array: return "List";
    case Json::value_t::string: return "String";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "int";
    case Json::value_t::number_float: return "double";
    case Json::value_t::null: return "Null";
    default: return v.type_name();
  }
}

// One keystream step; the low byte of the result is the mask byte. From state 1 the shifts give
// 0x2001, 0x2001 and 0x42021, so the byte is 0x21. Zero maps to zero, and no other state does,
// which is why seedFromDigest must not return 0.
std::uint32_t xorshiftStep(std::uint32_t x) {
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  return x;
}

// The keystream is linear over GF(2) in the state, so the next kMaskBlock
// bytes and the state kMaskBlock steps on are each the XOR of one table entry
// per byte of the current state.
constexpr std::size_t kMaskBlock = 16;
// Entry [b][v] belongs to the state whose byte b is v and whose other bytes are zero: the 16 mask
// bytes that follow it, and the state after them. The mask is kept as 64-bit words so that eight
// bytes are XORed at a time.
struct MaskTables {
  std::uint64_t bytes[4][256][kMaskBlock / 8];
  std::uint32_t state[4][256];
};

// Built on first use and kept until the process ends, so the returned reference stays valid.
const MaskTables& maskTables() {
  static const MaskTables* tables = [] {
    auto* t = new MaskTables{};
    for (int b = 0; b < 4; ++b) {
      for (std::uint32_t v = 0; v < 256; ++v) {
        std::uint32_t x = v << (8 * b);
        std::uint8_t block[kMaskBlock];
        for (auto& k : block) {
          // Step first, then take the byte: the first mask byte comes from the state after the
          // seed, not from the seed. The byte loop at the end of transform keeps the same order,
          // and the two must agree.
          x = xorshiftStep(x);
          k = static_cast<std::uint8_t>(x & 0xFF);
        }
        // Copied as raw bytes, as maskLanes does with the data, so the result does not depend on
        // the machine's byte order.
        std::memcpy(t->bytes[b][v], block, kMaskBlock);
        t->state[b][v] = x;
      }
    }
    return t;
  }();
  return *tables;
}

// One step of the keystream as a 32x32 matrix over GF(2), and its powers
// 2^0 .. 2^63: a state can be jumped any number of steps ahead in at most 64
// matrix applications, so separate lanes of one buffer start from their own
// states and run side by side.
struct JumpTables {
  std::uint32_t power[64][32];  // power[i][j]: bit j's image after 2^i steps
};

// XORs the images of the bits set in x: for x = 5 that is m[0] ^ m[2]. Zero gives zero.
std::uint32_t applyMatrix(const std::uint32_t (&m)[32], std::uint32_t x) {
  std::uint32_t r = 0;
  for (int j = 0; x; ++j, x >>= 1)
    if (x & 1) r ^= m[j];
  return r;
}

const JumpTables& jumpTables() {
  static const JumpTables* tables = [] {
    auto* t = new JumpTables{};
    for (int j = 0; j < 32; ++j) t->power[0][j] = xorshiftStep(1u << j);
    // Squares the previous power: 2^i steps are 2^(i-1) steps taken twice, so row i needs row i-1
    // to be complete.
    for (int i = 1; i < 64; ++i)
      for (int j = 0; j < 32; ++j) t->power[i][j] = applyMatrix(t->power[i - 1], t->power[i - 1][j]);
    return t;
  }();
  return *tables;
}

// Applies one stored power for each set bit of `steps`: 5 is binary 101, so it jumps 1 step and
// then 4. Powers of one matrix commute, so their order does not matter, and 0 steps return x
// unchanged.
std::uint32_t jumpAhead(std::uint32_t x, std::uint64_t steps) {
  const JumpTables& t = jumpTables();
  for (int i = 0; steps; ++i, steps >>= 1)
    if (steps & 1) x = applyMatrix(t.power[i], x);
  return x;
}

// Masks whole blocks of `lanes` equally long lanes at once, lane k from state
// x[k]; the lanes' dependency chains interleave, which is where the speed is.
template <std::size_t Lanes>
void maskLanes(const MaskTables& t, std::uint32_t (&x)[Lanes], const std::uint8_t* in, std::uint8_t* out,
               std::size_t laneBytes) {
  // laneBytes must be a multiple of kMaskBlock, or the last copy would run into the next lane or
  // past the buffer. Each block is read into `w` before it is written, which is what lets `in` and
  // `out` be the same buffer.
  for (std::size_t at = 0; at < laneBytes; at += kMaskBlock) {
    for (std::size_t k = 0; k < Lanes; ++k) {
      std::uint32_t s = x[k];
      const std::uint64_t* k0 = t.bytes[0][s & 0xFF];
      const std::uint64_t* k1 = t.bytes[1][(s >> 8) & 0xFF];
      const std::uint64_t* k2 = t.bytes[2][(s >> 16) & 0xFF];
      const std::uint64_t* k3 = t.bytes[3][s >> 24];
      x[k] = t.state[0][s & 0xFF] ^ t.state[1][(s >> 8) & 0xFF] ^ t.state[2][(s >> 16) & 0xFF] ^
             t.state[3][s >> 24];
      std::size_t offset = k * laneBytes + at;
      std::uint64_t w[kMaskBlock / 8];
      std::memcpy(w, in + offset, kMaskBlock);
      for (std::size_t j = 0; j < kMaskBlock / 8; ++j) w[j] ^= k0[j] ^ k1[j] ^ k2[j] ^ k3[j];
      std::memcpy(out + offset, w, kMaskBlock);
    }
  }
}

constexpr std::size_t kMaskLanes = 4;
// Below this a buffer is masked in one lane: jumping ahead costs a few
// hundred operations per lane.
constexpr std::size_t kMaskLanesFrom = 16 * 1024;

}  // namespace

// Masks and unmasks alike, since XOR undoes itself. The state is carried over in state_, so a body
// may be cut anywhere between calls and still give the same bytes. `out` must not begin inside the
// input beyond its start, as writes would then overtake reads.
void SyncAssetMask::transform(const std::uint8_t* in, std::uint8_t* out, std::size_t n) {
  std::uint32_t x = state_;
  std::size_t i = 0;
  const MaskTables& t = maskTables();
  // Lanes read and write in an order of their own, so they need `out` to be
  // `in` or apart from it; an output just before its input (unmasking over a
  // header) takes the one-lane path, which reads each byte before writing it.
  auto inAt = reinterpret_cast<std::uintptr_t>(in), outAt = reinterpret_cast<std::uintptr_t>(out);
  bool apart = inAt == outAt || outAt + n <= inAt || inAt + n <= outAt;
  if (apart && n >= kMaskLanesFrom) {
    // Rounds the lane down to whole blocks. For n = 100005 a lane is 24992 bytes, the four cover
    // 99968, and 37 bytes remain: two blocks for the single lane and 5 for the byte loop.
    std::size_t laneBytes = n / kMaskLanes / kMaskBlock * kMaskBlock;
    std::uint32_t lanes[kMaskLanes];
    lanes[0] = x;
    // Each lane starts where the keystream stands after the lane before it, so the output equals
    // that of one sequential pass.
    for (std::size_t k = 1; k < kMaskLanes; ++k) lanes[k] = jumpAhead(lanes[k - 1], laneBytes);
    maskLanes(t, lanes, in, out, laneBytes);
    // The last lane ends where the leftover begins, so its final state is the one to go on from.
    x = lanes[kMaskLanes - 1];
    i = kMaskLanes * laneBytes;
  }
  if (std::size_t blocks = (n - i) / kMaskBlock * kMaskBlock) {
    std::uint32_t one[1] = {x};
    maskLanes(t, one, in + i, out + i, blocks);
    x = one[0];
    i += blocks;
  }
  for (; i < n; ++i) {
    x = xorshiftStep(x);
    out[i] = in[i] ^ static_cast<std::uint8_t>(x & 0xFF);
  }
  state_ = x;
}

// Positions count mask bytes from the start of the body, one step each, so position 0 is the seed
// itself.
SyncAssetMask SyncAssetMask::at(std::uint32_t seed, std::uint64_t position) {
  return SyncAssetMask(jumpAhead(seed, position));
}

namespace {

// The keystream mask of one asset envelope's body, keyed by position: any
// piece is masked from the state the keystream has there.
class AssetKeystreamMask final : public UploadMask {
 public:
  explicit AssetKeystreamMask(std::uint32_t seed) : seed_(seed) {}
  // Builds its own mask for each call and changes no member, so pieces can be asked for in any
  // order or more than once. `position` must count from the first body byte, after the header, as
  // the decoders do.
  void apply(std::uint64_t position, std::uint8_t* data, std::size_t n) const override {
    SyncAssetMask mask = SyncAssetMask::at(seed_, position);
    mask.transform(data, n);
  }

 private:
  std::uint32_t seed_;
};

}  // namespace

// Reads the first four digest bytes, most significant first: 01 02 03 04 gives 0x01020304. A zero
// is replaced because the keystream from it would be all zeros and leave the data as it is.
std::uint32_t SyncAssetMask::seedFromDigest(const std::uint8_t* d) {
  std::uint32_t seed = (std::uint32_t{d[0]} << 24) | (std::uint32_t{d[1]} << 16) |
                       (std::uint32_t{d[2]} << 8) | std::uint32_t{d[3]};
  return seed == 0 ? kFallbackSeed : seed;
}

// The nonce enters as base64 text, and it gives each asset a keystream of its own. The order, the
// separators and the label are part of the format: changing one makes assets already stored
// unreadable.
std::uint32_t SyncAssetMask::buildSeed(const std::string& secret,
                                       const std::array<std::uint8_t, 12>& nonce) {
  std::uint8_t digest[32];
  sha256(secret + "|" + std::string(kMaskLabel) + "|" + base64Encode(ByteView(nonce.data(), nonce.size())), digest);
  return seedFromDigest(digest);
}

SyncServerCryptoService::SyncServerCryptoService(SecretProvider secret) : secret_(std::move(secret)) {}

SyncServerCryptoService::~SyncServerCryptoService() { OPENSSL_cleanse(cachedKey_.data(), cachedKey_.size()); }

// Depends on the secret alone, so every holder of it gets the same key. The label keeps this
// digest apart from the mask seeds.
std::array<std::uint8_t, 32> SyncServerCryptoService::deriveDataKey(const std::string& secret) {
  std::array<std::uint8_t, 32> key{};
  sha256(secret + "|" + std::string(kDataKeyLabel), key.data());
  return key;
}

// Asks for the secret on each call and derives the key again only when it has changed. The pointer
// leads to the member, so a later call may change the key behind it: use or copy it before
// awaiting anything else.
Task<const std::array<std::uint8_t, 32>*> SyncServerCryptoService::getEncrypter() {
  std::string secret = co_await secret_();
  if (!cachedSecret_ || *cachedSecret_ != secret) {
    // The key is set before the secret it belongs to; if the derivation throws, the old pair stays
    // together.
    cachedKey_ = deriveDataKey(secret);
    cachedSecret_ = std::move(secret);
  }
  co_return &cachedKey_;
}

Task<Bytes> SyncServerCryptoService::encryptJson(Json value) {
  // Strict handling makes malformed UTF-8 in a string throw instead of being replaced, so altered
  // text is not sealed unnoticed.
  std::string text = value.dump(-1, ' ', false, Json::error_handler_t::strict);
  const auto* key = co_await getEncrypter();
  co_return gcmSeal(*key, freshNonce(), reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

Task<Bytes> SyncServerCryptoService::encryptBytes(Bytes plain) {
  const auto* key = co_await getEncrypter();
  co_return gcmSeal(*key, freshNonce(), plain.data(), plain.size());
}

Task<Json> SyncServerCryptoService::decryptJson(Bytes envelope) {
  Bytes plain = co_await decryptBytes(std::move(envelope));
  co_return parseJsonPayload(plain);
}

// Reports both a parse failure and a valid value that is not an object as SyncFormatError. A
// payload of [1], for example, fails with the type "List".
Json SyncServerCryptoService::parseJsonPayload(const Bytes& plain) {
  Json value;
  try {
    value = parseJsonText(plain);
  } catch (const Json::exception& e) {
    throw SyncFormatError(std::string("invalid sync json payload: ") + e.what());
  }
  if (!value.is_object()) {
    throw SyncFormatError(std::string("unexpected sync json payload type: ") + jsonTypeName(value));
  }
  return value;
}

Task<Bytes> SyncServerCryptoService::decryptBytes(Bytes envelope) {
  // Comes before the secret is asked for, and guarantees that the header is complete, so the size
  // subtraction below cannot wrap.
  checkDataEnvelope(envelope);
  const auto* key = co_await getEncrypter();
  co_return gcmOpen(*key, envelope.data() + 7, envelope.data() + kDataHeaderLength,
                    envelope.size() - kDataHeaderLength);
}

// Splits the envelope without decrypting it or checking the tag; the body may even be shorter than
// a tag.
SyncEncryptedEnvelope SyncServerCryptoService::parseEnvelope(const Bytes& b) {
  checkDataEnvelope(b);
  SyncEncryptedEnvelope env;
  std::memcpy(env.nonce.data(), b.data() + 7, 12);
  env.cipherTextWithTag.assign(b.begin() + kDataHeaderLength, b.end());
  return env;
}

// Does not look at the version, so an asset with an unsupported one still reaches
// parseAssetEnvelope and gets that error rather than one about the data algorithm.
bool SyncServerCryptoService::isAssetEnvelope(const Bytes& b) {
  return b.size() >= 7 && std::memcmp(b.data(), kMagic.data(), 4) == 0 && b[5] == kAlgorithmMask;
}

// The length check comes first because the fields reach up to the nonce at bytes 11 to 22. The
// chunk size must not be zero but is not returned: the mask runs through the body as one stream,
// without regard to chunks.
SyncAssetEnvelope SyncServerCryptoService::parseAssetEnvelope(const Bytes& b) {
  if (b.size() < kAssetHeaderLength) throw SyncFormatError("sync asset file is too short");
  if (std::memcmp(b.data(), kMagic.data(), 4) != 0) throw SyncFormatError("invalid sync asset file header");
  if (b[4] != kVersion) throw SyncFormatError("unsupported sync asset file version: " + std::to_string(b[4]));
  if (b[5] != kAlgorithmMask) throw SyncFormatError("unsupported sync asset file algorithm: " + std::to_string(b[5]));
  if (b[6] != kNonceLength) throw SyncFormatError("unexpected sync asset nonce length: " + std::to_string(b[6]));
  std::uint32_t chunk = (std::uint32_t{b[7]} << 24) | (std::uint32_t{b[8]} << 16) |
                        (std::uint32_t{b[9]} << 8) | std::uint32_t{b[10]};
  if (chunk == 0) throw SyncFormatError("unexpected sync asset chunk size: 0");
  SyncAssetEnvelope env;
  std::memcpy(env.nonce.data(), b.data() + 11, 12);
  env.bodyOffset = kAssetHeaderLength;
  return env;
}

Bytes SyncServerCryptoService::buildAssetHeader(const std::array<std::uint8_t, 12>& nonce) {
  Bytes h(kAssetHeaderLength);
  std::memcpy(h.data(), kMagic.data(), 4);
  h[4] = kVersion;
  h[5] = kAlgorithmMask;
  h[6] = kNonceLength;
  // Most significant byte first, the order in which parseAssetEnvelope puts the chunk size
  // together again.
  h[7] = static_cast<std::uint8_t>(kAssetChunkSize >> 24);
  h[8] = static_cast<std::uint8_t>(kAssetChunkSize >> 16);
  h[9] = static_cast<std::uint8_t>(kAssetChunkSize >> 8);
  h[10] = static_cast<std::uint8_t>(kAssetChunkSize);
  std::memcpy(h.data() + 11, nonce.data(), 12);
  return h;
}

Task<Bytes> SyncServerCryptoService::decryptAssetBytes(Bytes bytes) {
  // An asset may also be stored as a sealed data envelope; whatever lacks the mask algorithm byte
  // is opened, or refused, as one.
  if (!isAssetEnvelope(bytes)) {
    Bytes plain = co_await decryptBytes(std::move(bytes));
    co_return plain;
  }
  SyncAssetEnvelope env = parseAssetEnvelope(bytes);
  std::string secret = co_await secret_();
  SyncAssetMask mask(SyncAssetMask::buildSeed(secret, env.nonce));
  // In place: the body moves to the front, over the header, is unmasked
  // there, and the freed tail is cut off.
  std::size_t body = bytes.size() - env.bodyOffset;
  // Source and target overlap as soon as the body is longer than the header, hence memmove. After
  // it the body starts at index 0, in step with a mask fresh from its seed.
  std::memmove(bytes.data(), bytes.data() + env.bodyOffset, body);
  mask.transform(bytes.data(), body);
  bytes.resize(body);
  co_return bytes;
}

// Keeps copies of the secret and the key, so a later change of the service's cached key does not
// affect a decoder at work. The destructor wipes both.
SyncAssetStreamDecoder::SyncAssetStreamDecoder(std::string secret, const std::array<std::uint8_t, 32>& dataKey,
                                               Output out)
    : secret_(std::move(secret)), dataKey_(dataKey), out_(std::move(out)) {}

SyncAssetStreamDecoder::~SyncAssetStreamDecoder() {
  OPENSSL_cleanse(dataKey_.data(), dataKey_.size());
  OPENSSL_cleanse(secret_.data(), secret_.size());
}

// Prepares for the same file to be sent again from its first byte. Output already handed to out_
// is not taken back; its receiver has to drop it.
void SyncAssetStreamDecoder::restart() {
  stage_ = Stage::header;
  held_.clear();
  mask_.reset();
  received_ = 0;
}

// The input is const, so pieces are unmasked into a scratch buffer: 600 KiB go out as 256, 256 and
// 88. The next piece overwrites that buffer, so out_ must use or copy the bytes during the call.
void SyncAssetStreamDecoder::unmask(const std::uint8_t* data, std::size_t size) {
  constexpr std::size_t kPiece = 256 * 1024;
  if (scratch_.size() < std::min(size, kPiece)) scratch_.resize(std::min(size, kPiece));
  while (size > 0) {
    const std::size_t n = std::min(size, kPiece);
    mask_->transform(data, scratch_.data(), n);
    out_(scratch_.data(), n);
    data += n;
    size -= n;
  }
}

// Accepts pieces of any size. Header bytes are gathered until the kind is known; a masked body
// then goes straight out, while a sealed one is held, header included, until finish can check its
// tag.
void SyncAssetStreamDecoder::push(const std::uint8_t* data, std::size_t size) {
  received_ += size;
  if (stage_ == Stage::masked) {
    unmask(data, size);
    return;
  }
  if (stage_ == Stage::header) {
    // Takes no more than the header still lacks, so held_ stops exactly at its end and the rest of
    // the piece belongs to the body.
    const std::size_t take = std::min(size, kAssetHeaderLength - held_.size());
    held_.insert(held_.end(), data, data + take);
    data += take;
    size -= take;
    if (held_.size() < kAssetHeaderLength) return;
    if (SyncServerCryptoService::isAssetEnvelope(held_)) {
      SyncAssetEnvelope env = SyncServerCryptoService::parseAssetEnvelope(held_);
      mask_.emplace(SyncAssetMask::buildSeed(secret_, env.nonce));
      held_.clear();
      stage_ = Stage::masked;
      // The rest of this piece is already body. It may be empty, which unmask accepts.
      unmask(data, size);
      return;
    }
    stage_ = Stage::sealed;
  }
  held_.insert(held_.end(), data, data + size);
}

// Must follow the last push, as a sealed asset is delivered here and nowhere else, in one call
// after its tag has been verified. In the header stage the input ended early: a masked asset is
// refused as too short, anything else goes through the data envelope checks.
void SyncAssetStreamDecoder::finish() {
  if (stage_ == Stage::masked) return;
  if (stage_ == Stage::header && SyncServerCryptoService::isAssetEnvelope(held_)) {
    SyncServerCryptoService::parseAssetEnvelope(held_);  // too short: raises
    return;
  }
  checkDataEnvelope(held_);
  Bytes plain = gcmOpen(dataKey_, held_.data() + 7, held_.data() + kDataHeaderLength, held_.size() - kDataHeaderLength);
  if (!plain.empty()) out_(plain.data(), plain.size());
  OPENSSL_cleanse(plain.data(), plain.size());
}

// Fetches secret and key beforehand, because push and finish are plain functions and cannot await
// them.
Task<std::unique_ptr<SyncAssetStreamDecoder>> SyncServerCryptoService::assetStreamDecoder(
    SyncAssetStreamDecoder::Output out) {
  std::string secret = co_await secret_();
  const auto* key = co_await getEncrypter();
  co_return std::make_unique<SyncAssetStreamDecoder>(std::move(secret), *key, std::move(out));
}

// Describes the upload instead of writing a masked copy: the header as a string, the file by its
// path, and the mask to be applied by position.
UploadSource SyncServerCryptoService::maskedAssetUpload(const std::string& sourcePath, const std::string& secret,
                                                        const std::array<std::uint8_t, 12>& nonce) {
  Bytes header = buildAssetHeader(nonce);
  auto mask = std::make_shared<const AssetKeystreamMask>(SyncAssetMask::buildSeed(secret, nonce));
  UploadSource source(sourcePath, std::string(header.begin(), header.end()), std::move(mask));
  // Opened once here, so that a missing or unreadable file fails as masking
  // does, before anything is sent.
  UploadReader check(source);
  return source;
}

Task<UploadSource> SyncServerCryptoService::maskedAssetUpload(std::string sourcePath) {
  std::string secret = co_await secret_();
  auto nonce = freshNonce();
  co_return maskedAssetUpload(sourcePath, secret, nonce);
}

Task<std::string> SyncServerCryptoService::obfuscateAssetFileToTemporaryFile(std::string sourcePath) {
  auto nonce = freshNonce();
  std::string out = co_await obfuscateAssetFileToTemporaryFile(std::move(sourcePath), nonce);
  co_return out;
}

// With a given nonce the output is repeatable: the same file, secret and nonce give the same
// bytes. On success the caller owns the returned file and the directory made for it; neither is
// removed here.
Task<std::string> SyncServerCryptoService::obfuscateAssetFileToTemporaryFile(std::string sourcePath,
                                                                             std::array<std::uint8_t, 12> nonce) {
  namespace fs = std::filesystem;
  std::string secret = co_await secret_();
  std::string tmpRoot = platform::current().systemInfo->temporaryDirectory();
  fs::create_directories(tmpRoot);
  std::string templ = tmpRoot + "/vellari-sync-asset-XXXXXX";
  // mkdtemp writes the chosen name over the X's, so it needs a writable buffer ending in a null
  // byte.
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) {
    throw std::runtime_error("cannot create a temporary directory for a sync asset");
  }
  fs::path dir(buf.data());
  // A directory of its own for each call lets the copy keep the source's file name without
  // clashing with another.
  fs::path out = dir / fs::path(sourcePath).filename();
  try {
    std::ifstream in(sourcePath, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open the asset file " + fs::path(sourcePath).filename().string());
    std::ofstream os(out, std::ios::binary | std::ios::trunc);
    if (!os) throw std::runtime_error("cannot write the temporary sync asset");
    Bytes header = buildAssetHeader(nonce);
    os.write(reinterpret_cast<const char*>(header.data()), static_cast<std::streamsize>(header.size()));
    SyncAssetMask mask(SyncAssetMask::buildSeed(secret, nonce));
    std::vector<std::uint8_t> chunk(1 << 20);
    while (in) {
      in.read(reinterpret_cast<char*>(chunk.data()), static_cast<std::streamsize>(chunk.size()));
      std::streamsize got = in.gcount();
      // A short last read sets the stream's fail state but still delivers bytes, so the count
      // decides. A file of 2.5 MiB gives 1, 1 and 0.5; one of exactly 2 MiB ends with a read of
      // none.
      if (got <= 0) break;
      mask.transform(chunk.data(), static_cast<std::size_t>(got));
      os.write(reinterpret_cast<const char*>(chunk.data()), got);
    }
    // Reaching the end also stops the loop, so bad() is what tells a real read error from a
    // finished file.
    if (in.bad()) throw std::runtime_error("reading the asset file failed");
    // Buffered bytes may fail to reach the disk only now, so the check has to come after the
    // flush.
    os.flush();
    if (!os) throw std::runtime_error("writing the temporary sync asset failed");
  } catch (...) {
    // Both streams are closed by the time this runs. The error code keeps a failed removal from
    // throwing and replacing the original exception.
    std::error_code ec;
    fs::remove_all(dir, ec);
    throw;
  }
  co_return out.string();
}

}  // namespace vellari
