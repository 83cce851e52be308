// The sync envelopes against their raw primitives, measured in the same run:
// the data envelope against raw EVP AES-256-GCM over the same bytes, and the
// asset envelope's streaming mask against a plain copy of the same file.
#include "services/sync/core/server/crypto.h"

#include "bench_ratio.h"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <openssl/evp.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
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

void rawGcm(const Bytes& in, Bytes& out) {
  static unsigned char key[32] = {1};
  static unsigned char nonce[12] = {2};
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
  for (std::size_t size : {std::size_t{1024}, std::size_t{1024 * 1024}}) {
    std::string label = size == 1024 ? "1KiB" : "1MiB";
    Json record = recordOfSize(size);
    std::string text = record.dump();
    Bytes plain(text.begin(), text.end());
    Bytes sealed = runHere(service().encryptJson(record));
    registerPair(
        "encryptJson/" + label, "raw_gcm/encryptJson/" + label, static_cast<std::int64_t>(plain.size()),
        [record] { benchmark::DoNotOptimize(runHere(service().encryptJson(record))); },
        [plain] {
          Bytes out;
          rawGcm(plain, out);
        });
    registerPair(
        "decryptJson/" + label, "raw_gcm/decryptJson/" + label, static_cast<std::int64_t>(plain.size()),
        [sealed] { benchmark::DoNotOptimize(runHere(service().decryptJson(sealed))); },
        [plain] {
          Bytes out;
          rawGcm(plain, out);
        });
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

  int rc = vellari::bench::runAndPrintRatios(argc, argv);
  fs::remove_all(dir);
  return rc;
}
