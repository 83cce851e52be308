// Message digests and HMACs over OpenSSL's EVP interface.
#pragma once

#include "utils/bytes.h"

#include <memory>

namespace vellari::digest {

enum class Algorithm { md5, sha1, sha256 };

Bytes md5(ByteView data);
Bytes sha1(ByteView data);
Bytes sha256(ByteView data);
Bytes hmacSha1(ByteView key, ByteView data);
Bytes hmacSha256(ByteView key, ByteView data);

Bytes hash(Algorithm algorithm, ByteView data);
Bytes hmac(Algorithm algorithm, ByteView key, ByteView data);

// A digest fed in pieces (a file read chunk by chunk). Not thread-safe; one
// object per computation. finish() may be called once.
class Hasher {
 public:
  explicit Hasher(Algorithm algorithm);
  ~Hasher();
  Hasher(Hasher&&) noexcept;
  Hasher& operator=(Hasher&&) noexcept;

  void update(ByteView data);
  Bytes finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace vellari::digest
