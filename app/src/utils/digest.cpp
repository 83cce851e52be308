/*
 * Computes digests and HMACs with OpenSSL, in one call or in pieces through Hasher. Each
 * computation takes its algorithm from md(), gives the library a buffer of the largest digest size
 * and cuts it to the length reported back. The named shortcuts only pick an algorithm for hash()
 * or hmac(). Library failures surface as std::runtime_error.
 */
#include "utils/digest.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <stdexcept>

namespace vellari::digest {

namespace {

// Fetched once: an implicit fetch on every call costs more than hashing a
// short text.
const EVP_MD* md(Algorithm a) {
  // The first call fetches all three, whichever was asked for, and they are kept for the life of
  // the process. A fetch that fails leaves a null that is not retried, so later requests for that
  // algorithm throw below.
  static EVP_MD* md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
  static EVP_MD* sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  static EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  const EVP_MD* m = nullptr;
  switch (a) {
    case Algorithm::md5: m = md5; break;
    case Algorithm::sha1: m = sha1; break;
    case Algorithm::sha256: m = sha256; break;
  }
  if (!m) throw std::runtime_error("digest algorithm is not available");
  return m;
}

[[noreturn]] void failed() { throw std::runtime_error("digest computation failed"); }

}  // namespace

struct Hasher::State {
  EVP_MD_CTX* ctx = nullptr;
  // Freeing a null context is a no-op, so this also holds when creating the context failed.
  ~State() { EVP_MD_CTX_free(ctx); }
};

Hasher::Hasher(Algorithm algorithm) : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  // If this throws, state_ is already built, so its destructor releases the context.
  if (!state_->ctx || EVP_DigestInit_ex2(state_->ctx, md(algorithm), nullptr) != 1) failed();
}

// Defaulted here rather than in the header because unique_ptr needs the complete State to delete
// it.
Hasher::~Hasher() = default;
Hasher::Hasher(Hasher&&) noexcept = default;
Hasher& Hasher::operator=(Hasher&&) noexcept = default;

void Hasher::update(ByteView data) {
  // An empty piece is skipped, so its data pointer may be null.
  if (data.size > 0 && EVP_DigestUpdate(state_->ctx, data.data, data.size) != 1) failed();
}

Bytes Hasher::finish() {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(state_->ctx, out.data(), &len) != 1) failed();
  // For example, SHA-256 fills 32 of the 64 bytes reserved, and the rest is cut off.
  out.resize(len);
  return out;
}

Bytes hash(Algorithm algorithm, ByteView data) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  if (EVP_Digest(data.data, data.size, out.data(), &len, md(algorithm), nullptr) != 1) failed();
  out.resize(len);
  return out;
}

Bytes hmac(Algorithm algorithm, ByteView key, ByteView data) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  // HMAC() takes a null key as "no key"; an empty key must still be a key.
  static const unsigned char kEmpty = 0;
  const unsigned char* k = key.size ? key.data : &kEmpty;
  const unsigned char* d = data.size ? data.data : &kEmpty;
  if (!HMAC(md(algorithm), k, static_cast<int>(key.size), d, data.size, out.data(), &len)) {
    failed();
  }
  out.resize(len);
  return out;
}

Bytes md5(ByteView data) { return hash(Algorithm::md5, data); }
Bytes sha1(ByteView data) { return hash(Algorithm::sha1, data); }
Bytes sha256(ByteView data) { return hash(Algorithm::sha256, data); }
Bytes hmacSha1(ByteView key, ByteView data) { return hmac(Algorithm::sha1, key, data); }
Bytes hmacSha256(ByteView key, ByteView data) { return hmac(Algorithm::sha256, key, data); }

}  // namespace vellari::digest
