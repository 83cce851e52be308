// The encrypted envelopes of the files the sync writes to a storage target:
// the data envelope (AES-256-GCM) for JSON records and the asset envelope
// (xorshift32 keystream mask) for page files.
#pragma once

#include "net/upload_source.h"
#include "runtime/task.h"
#include "utils/json_types.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vellari {

// A malformed envelope or payload. The remote side maps it to
// "sync_remote_file_corrupted" (or "sync_remote_payload_err" for a wrong
// payload type); any other failure while decrypting is a cipher error.
class SyncFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A body that fails GCM authentication (wrong secret, altered bytes).
class SyncCipherError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct SyncEncryptedEnvelope {
  std::array<std::uint8_t, 12> nonce{};
  Bytes cipherTextWithTag;
};

struct SyncAssetEnvelope {
  std::array<std::uint8_t, 12> nonce{};
  std::size_t bodyOffset = 0;
};

// The xorshift32 keystream (13, 17, 5) of an asset envelope.
class SyncAssetMask {
 public:
  explicit SyncAssetMask(std::uint32_t seed) : state_(seed) {}
  std::uint8_t nextByte() {
    std::uint32_t x = state_;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    state_ = x;
    return static_cast<std::uint8_t>(x & 0xFF);
  }
  // Masks (or unmasks) `data` in place with the running keystream.
  void transform(std::uint8_t* data, std::size_t n) { transform(data, data, n); }
  // Masks `in[0, n)` into `out[0, n)`. `out` may be `in` or lie before it in
  // the same buffer (each byte is read before any write reaches it).
  void transform(const std::uint8_t* in, std::uint8_t* out, std::size_t n);
  // SHA-256(secret | mask label | base64(nonce)), first four bytes big-endian;
  // 0 becomes the fixed fallback seed.
  static std::uint32_t buildSeed(const std::string& secret, const std::array<std::uint8_t, 12>& nonce);
  // The keystream of `seed` as it stands after `position` bytes: its next
  // byte masks body byte `position`.
  static SyncAssetMask at(std::uint32_t seed, std::uint64_t position);
  // The seed rule applied to a digest prefix (exposed for tests).
  static std::uint32_t seedFromDigest(const std::uint8_t* digest);

 private:
  std::uint32_t state_;
};

// An asset file decoded while it arrives, piece by piece, into `out`: the
// asset envelope is unmasked on the way (the keystream runs with the body's
// position, so no piece needs another), and the data envelope of older files
// (AES-GCM, which proves its bytes only at its end) is collected and opened
// by finish. The failures are decryptAssetBytes's: SyncFormatError for a
// malformed envelope, SyncCipherError for one that fails authentication, and
// whatever `out` throws.
class SyncAssetStreamDecoder {
 public:
  using Output = std::function<void(const std::uint8_t* data, std::size_t size)>;
  SyncAssetStreamDecoder(std::string secret, const std::array<std::uint8_t, 32>& dataKey, Output out);
  ~SyncAssetStreamDecoder();
  SyncAssetStreamDecoder(const SyncAssetStreamDecoder&) = delete;
  SyncAssetStreamDecoder& operator=(const SyncAssetStreamDecoder&) = delete;

  // Forgets every piece pushed so far: the file begins again.
  void restart();
  void push(const std::uint8_t* data, std::size_t size);
  // After the last piece: decodes what is still held (a short file, a data
  // envelope).
  void finish();
  // Bytes pushed since the start or the last restart.
  std::uint64_t received() const { return received_; }

 private:
  void unmask(const std::uint8_t* data, std::size_t size);
  enum class Stage { header, masked, sealed };
  std::string secret_;
  std::array<std::uint8_t, 32> dataKey_{};
  Output out_;
  Stage stage_ = Stage::header;
  // The envelope's first bytes until its kind is known; a data envelope whole.
  Bytes held_;
  std::optional<SyncAssetMask> mask_;
  Bytes scratch_;
  std::uint64_t received_ = 0;
};

class SyncServerCryptoService {
 public:
  // Supplies the current account's secret at the moment of use.
  using SecretProvider = std::function<Task<std::string>()>;

  explicit SyncServerCryptoService(SecretProvider secret);
  ~SyncServerCryptoService();
  SyncServerCryptoService(const SyncServerCryptoService&) = delete;
  SyncServerCryptoService& operator=(const SyncServerCryptoService&) = delete;

  Task<Bytes> encryptJson(Json value);
  Task<Bytes> encryptBytes(Bytes plain);
  // The decoded JSON object; SyncFormatError("unexpected sync json payload
  // type: <type>") when it is not an object.
  Task<Json> decryptJson(Bytes envelope);
  // The decoded JSON object of a plain payload, as decryptJson reads it.
  static Json parseJsonPayload(const Bytes& plain);
  Task<Bytes> decryptBytes(Bytes envelope);
  // Writes the asset envelope of `sourcePath` to a new file in a fresh
  // "vellari-sync-asset-*" directory under the temporary directory and
  // returns its path. The caller deletes that directory. On failure nothing
  // is left behind.
  Task<std::string> obfuscateAssetFileToTemporaryFile(std::string sourcePath);
  // The asset envelope of `sourcePath` as an upload: the 23-byte header,
  // then the file's bytes masked by their position, read and masked piece by
  // piece while they are sent, so nothing is written to disk. The bytes are
  // those obfuscateAssetFileToTemporaryFile would write with the same nonce.
  // Fails (as masking does) when the file cannot be opened.
  Task<UploadSource> maskedAssetUpload(std::string sourcePath);
  // The same with a given nonce (tests compare it with the written file).
  static UploadSource maskedAssetUpload(const std::string& sourcePath, const std::string& secret,
                                        const std::array<std::uint8_t, 12>& nonce);
  // obfuscateAssetFileToTemporaryFile with a given nonce.
  Task<std::string> obfuscateAssetFileToTemporaryFile(std::string sourcePath, std::array<std::uint8_t, 12> nonce);
  // Unmasks an asset envelope; anything else goes to decryptBytes.
  Task<Bytes> decryptAssetBytes(Bytes bytes);
  // The same decoding for a file that arrives in pieces (the current
  // account's secret read now, once).
  Task<std::unique_ptr<SyncAssetStreamDecoder>> assetStreamDecoder(SyncAssetStreamDecoder::Output out);

  static SyncEncryptedEnvelope parseEnvelope(const Bytes& bytes);
  static SyncAssetEnvelope parseAssetEnvelope(const Bytes& bytes);
  static bool isAssetEnvelope(const Bytes& bytes);
  static Bytes buildAssetHeader(const std::array<std::uint8_t, 12>& nonce);
  // SHA-256(secret | data-key label).
  static std::array<std::uint8_t, 32> deriveDataKey(const std::string& secret);

 private:
  Task<const std::array<std::uint8_t, 32>*> getEncrypter();

  SecretProvider secret_;
  std::optional<std::string> cachedSecret_;
  std::array<std::uint8_t, 32> cachedKey_{};
};

}  // namespace vellari
