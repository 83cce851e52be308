// The account-secret ciphers against raw OpenSSL AES-CTR over the same bytes,
// measured in the same run. Prints one ratio per pair at the end (below 1.0:
// faster than ciphering every byte; the large-file path should be far below).
#include "runtime/allocator.h"
#include "utils/cipher_core.h"
#include "utils/utils.h"

#include "bench_ratio.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using vellari::Bytes;

const std::string kSecret = "0123456789abcdef";

Bytes pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 131 + 7);
  return b;
}

// What any caller pays at least: a context, the key set-up, one pass from
// `in` into `out` (which may be `in`).
void rawAesCtr(const std::uint8_t* in, std::uint8_t* out, std::size_t size) {
  static EVP_CIPHER* aes = EVP_CIPHER_fetch(nullptr, "AES-128-CTR", nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const unsigned char iv[16] = {};
  EVP_EncryptInit_ex2(ctx, aes, reinterpret_cast<const unsigned char*>(kSecret.data()), iv, nullptr);
  int n = 0;
  EVP_EncryptUpdate(ctx, out, &n, in, static_cast<int>(size));
  EVP_CIPHER_CTX_free(ctx);
  benchmark::DoNotOptimize(out);
  benchmark::ClobberMemory();
}

// Into a fresh output buffer, as the routines under test return one.
void rawAesCtrCopy(const Bytes& in) {
  std::unique_ptr<std::uint8_t[]> out(new std::uint8_t[in.size()]);
  rawAesCtr(in.data(), out.get(), in.size());
}

template <class Fn, class Ref>
void registerPair(const std::string& name, std::int64_t bytes, Fn fn, Ref ref) {
  vellari::bench::registerPair(name, "raw_aes_ctr/" + name, bytes, fn, ref);
}

// A routine that returns a new buffer, against raw AES-CTR into a new buffer.
template <class Fn>
void registerCopying(const std::string& name, const Bytes& input, Fn fn) {
  registerPair(name, static_cast<std::int64_t>(input.size()),
               [&input, fn] { benchmark::DoNotOptimize(fn(input)); }, [&input] { rawAesCtrCopy(input); });
}

}  // namespace

int main(int argc, char** argv) {
  // The allocator as the app sets it when it starts.
  vellari::tuneAllocator();
  const Bytes small = pattern(512 * 1024);
  const Bytes smallSealed = vellari::fasterEncryptBytes(small, kSecret);  // 512 KiB + 16
  const Bytes large = pattern(64 * 1024 * 1024);
  const Bytes largeSealed = vellari::fasterEncryptBytes(large, kSecret);
  Bytes text = pattern(1024);
  for (auto& b : text) b = static_cast<std::uint8_t>('a' + b % 26);
  const std::string textString(text.begin(), text.end());

  using vellari::fasterDecryptBytes;
  using vellari::fasterEncryptBytes;
  registerCopying("fasterEncryptBytes/512KiB", small,
                  [](const Bytes& in) { return fasterEncryptBytes(in, kSecret); });
  registerCopying("fasterDecryptBytes/512KiB", smallSealed,
                  [](const Bytes& in) { return fasterDecryptBytes(in, kSecret); });
  registerCopying("fasterEncryptBytes/64MiB", large,
                  [](const Bytes& in) { return fasterEncryptBytes(in, kSecret); });
  registerCopying("fasterDecryptBytes/64MiB", largeSealed,
                  [](const Bytes& in) { return fasterDecryptBytes(in, kSecret); });
  // A text cipher returns Base64: its reference ciphers the padded text into a
  // new buffer and encodes that.
  vellari::bench::registerPair(
      "encrypt/1KiB", "raw_aes_ctr+base64/encrypt/1KiB", static_cast<std::int64_t>(text.size()),
      [&textString] { benchmark::DoNotOptimize(vellari::encrypt(textString, kSecret)); },
      [&text] {
        Bytes padded(text.size() + 16 - text.size() % 16, 16 - text.size() % 16);
        std::copy(text.begin(), text.end(), padded.begin());
        rawAesCtr(padded.data(), padded.data(), padded.size());
        std::string out(4 * ((padded.size() + 2) / 3), '\0');
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), padded.data(), static_cast<int>(padded.size()));
        benchmark::DoNotOptimize(out.data());
      });

  // The caller hands its buffer over: masking in place against ciphering in
  // place. Masking is its own inverse, so the buffer alternates between forms.
  static Bytes ownBuffer = large;
  static Bytes refBuffer = large;
  registerPair(
      "fasterEncryptBytes/64MiB/moved", static_cast<std::int64_t>(large.size()),
      [] {
        ownBuffer = fasterEncryptBytes(std::move(ownBuffer), kSecret);
        benchmark::DoNotOptimize(ownBuffer.data());
      },
      [] { rawAesCtr(refBuffer.data(), refBuffer.data(), refBuffer.size()); });

  return vellari::bench::runAndPrintRatios(argc, argv);
}
