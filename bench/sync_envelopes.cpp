// The sync envelopes against their raw primitives, measured in the same run:
// a JSON record's envelope against writing (or reading) the same record's
// JSON text plus raw EVP AES-256-GCM over it (with a fresh nonce), run the
// same way, a byte envelope against raw GCM,
// and the asset envelope's mask (sealing a file, opening the bytes) against a
// plain copy of the same file.
#include "runtime/allocator.h"
#include "services/sync/core/server/crypto.h"

#include "bench_ratio.h"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using vellari::Bytes;
using vellari::Json;
using vellari::SyncServerCryptoService;
using vellari::Task;

const std::string kSecret = "0123456789abcdef";

// Runs a coroutine to completion on this thread.
template <class T>
T runHere(Task<T> task) {
  static boost::asio::io_context ctx;
  std::optional<T> out;
  boost::asio::co_spawn(ctx, [&]() -> Task<void> { out.emplace(co_await std::move(task)); },
                        boost::asio::detached);
  ctx.restart();
  ctx.run();
  return std::move(*out);
}

SyncServerCryptoService& service() {
  static SyncServerCryptoService s([]() -> Task<std::string> { co_return kSecret; });
  return s;
}

void rawGcm(const Bytes& in, Bytes& out, const unsigned char* nonce = nullptr) {
  static unsigned char key[32] = {1};
  static unsigned char fixedNonce[12] = {2};
  if (!nonce) nonce = fixedNonce;
  out.resize(in.size() + 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, nonce);
  int n = 0;
  EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
  EVP_EncryptFinal_ex(ctx, out.data() + n, &n);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + in.size());
  EVP_CIPHER_CTX_free(ctx);
  benchmark::DoNotOptimize(out.data());
}

// Raw GCM opening of what rawGcm sealed (the tag is checked).
void rawGcmOpen(const Bytes& in, Bytes& out) {
  static unsigned char key[32] = {1};
  static unsigned char nonce[12] = {2};
  std::size_t n = in.size() - 16;
  out.resize(n);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, nonce);
  int len = 0;
  EVP_DecryptUpdate(ctx, out.data(), &len, in.data(), static_cast<int>(n));
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, const_cast<std::uint8_t*>(in.data() + n));
  if (EVP_DecryptFinal_ex(ctx, out.data() + len, &len) != 1) std::abort();
  EVP_CIPHER_CTX_free(ctx);
  benchmark::DoNotOptimize(out.data());
}

// The references of the record envelopes, taken the way the service is: the
// record (or the sealed bytes) handed over by value to a coroutine run here.
// Sealing draws a fresh nonce, as any sealing must.
Task<Bytes> rawSealJson(Json record) {
  std::string text = record.dump();
  Bytes in(text.begin(), text.end());
  unsigned char nonce[12];
  RAND_bytes(nonce, sizeof nonce);
  Bytes out;
  rawGcm(in, out, nonce);
  co_return out;
}

Task<Json> rawOpenJson(Bytes sealed) {
  Bytes out;
  rawGcmOpen(sealed, out);
  co_return Json::parse(out.begin(), out.end());
}

Json recordOfSize(std::size_t bytes) {
  Json blocks = Json::array();
  std::size_t total = 0;
  for (int i = 0; total < bytes; ++i) {
    std::string text(200, static_cast<char>('a' + i % 26));
    blocks.push_back(Json{{"type", "paragraph"}, {"id", i}, {"text", text}});
    total += text.size() + 40;
  }
  return Json{{"id", "page"}, {"content", Json{{"blocks", blocks}}}};
}

using vellari::bench::registerPair;

}  // namespace

int main(int argc, char** argv) {
  // The allocator as the app sets it when it starts.
  vellari::tuneAllocator();
  for (std::size_t size : {std::size_t{1024}, std::size_t{1024 * 1024}}) {
    std::string label = size == 1024 ? "1KiB" : "1MiB";
    Json record = recordOfSize(size);
    std::string text = record.dump();
    Bytes plain(text.begin(), text.end());
    Bytes sealed = runHere(service().encryptJson(record));
    Bytes rawSealed;
    rawGcm(plain, rawSealed);
    registerPair(
        "encryptJson/" + label, "json_text+raw_gcm/encryptJson/" + label,
        static_cast<std::int64_t>(plain.size()),
        [record] { benchmark::DoNotOptimize(runHere(service().encryptJson(record))); },
        [record] { benchmark::DoNotOptimize(runHere(rawSealJson(record))); });
    registerPair(
        "decryptJson/" + label, "raw_gcm+json_parse/decryptJson/" + label,
        static_cast<std::int64_t>(plain.size()),
        [sealed] { benchmark::DoNotOptimize(runHere(service().decryptJson(sealed))); },
        [rawSealed] { benchmark::DoNotOptimize(runHere(rawOpenJson(rawSealed))); });
  }
  Bytes mib(1024 * 1024, 0x5a);
  registerPair(
      "encryptBytes/1MiB", "raw_gcm/encryptBytes/1MiB", static_cast<std::int64_t>(mib.size()),
      [mib] { benchmark::DoNotOptimize(runHere(service().encryptBytes(mib))); },
      [mib] {
        Bytes out;
        rawGcm(mib, out);
      });

  // A 256 MiB asset file: masking through a temporary file against copying it.
  fs::path dir = fs::temp_directory_path() / "vellari-bench-envelopes";
  fs::create_directories(dir);
  fs::path src = dir / "asset.bin";
  {
    std::ofstream out(src, std::ios::binary);
    std::vector<char> chunk(1 << 20);
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 7);
    for (int i = 0; i < 256; ++i) out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
  }
  const std::int64_t assetBytes = 256LL << 20;
  registerPair(
      "obfuscateAsset/256MiB", "file_copy/256MiB", assetBytes,
      [src] {
        std::string out = runHere(service().obfuscateAssetFileToTemporaryFile(src.string()));
        fs::remove_all(fs::path(out).parent_path());
      },
      [src, dir] {
        fs::path copy = dir / "copy.bin";
        std::ifstream in(src, std::ios::binary);
        std::ofstream out(copy, std::ios::binary | std::ios::trunc);
        std::vector<char> chunk(1 << 20);
        while (in.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) || in.gcount() > 0) {
          out.write(chunk.data(), in.gcount());
        }
        out.close();
        fs::remove(copy);
      });

  // Opening: the asset envelope's bytes in memory, unmasked into new bytes.
  std::string sealedPath = runHere(service().obfuscateAssetFileToTemporaryFile(src.string()));
  Bytes sealedAsset;
  {
    std::ifstream in(sealedPath, std::ios::binary);
    sealedAsset.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  fs::remove_all(fs::path(sealedPath).parent_path());
  // The bytes arrive from a download, in a buffer of their own: each round
  // refills one buffer (a copy, as the reference makes one) instead of
  // faulting in 256 MiB of fresh pages, and the unmasked body comes back in it.
  Bytes work = sealedAsset;
  vellari::bench::registerAgainst("openAsset/256MiB", "file_copy/256MiB", assetBytes, [&sealedAsset, &work] {
    work.assign(sealedAsset.begin(), sealedAsset.end());
    work = runHere(service().decryptAssetBytes(std::move(work)));
    benchmark::DoNotOptimize(work.data());
  });

  int rc = vellari::bench::runAndPrintRatios(argc, argv);
  fs::remove_all(dir);
  return rc;
}
