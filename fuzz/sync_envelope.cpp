// The envelopes of the synced files: the data envelope of JSON records and
// the asset envelope of page files, and the records read from a decrypted
// envelope. The first byte picks what the rest is: an envelope as a target
// holds it, or the plain text that another device sealed.
#include "fuzz_support.h"
#include "runtime/app_loop.h"
#include "models/folder_model.h"
#include "models/page_model.h"
#include "models/snapshot_model.h"
#include "services/sync/core/server/crypto.h"

#include <exception>

namespace {

using namespace vellari;

SyncServerCryptoService& crypto() {
  static auto* service =
      new SyncServerCryptoService([]() -> Task<std::string> { co_return std::string("fuzzSecret012345"); });
  return *service;
}

// Named coroutines: gcc 12 gives coroutine lambdas nested in lambdas clashing
// symbol names.
Task<Json> sealAndOpen(Bytes plain) {
  Bytes envelope = co_await crypto().encryptBytes(std::move(plain));
  Json decoded = co_await crypto().decryptJson(std::move(envelope));
  co_return decoded;
}

Task<Json> openRecord(Bytes envelope) {
  Json decoded = co_await crypto().decryptJson(std::move(envelope));
  co_return decoded;
}

Task<Bytes> openAsset(Bytes envelope) {
  Bytes plain = co_await crypto().decryptAssetBytes(std::move(envelope));
  co_return plain;
}

template <class Fn>
void readRecord(Fn fn) {
  try {
    fn();
  } catch (const std::exception&) {
  }
}

}  // namespace

VELLARI_FUZZ_DROP_CRASH_REPORTS()

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool sealed = data[0] & 1;
  Bytes bytes = fuzz::bytesOf(data + 1, size - 1);
  readRecord([&] { (void)SyncServerCryptoService::parseEnvelope(bytes); });
  readRecord([&] { (void)SyncServerCryptoService::parseAssetEnvelope(bytes); });
  (void)SyncServerCryptoService::isAssetEnvelope(bytes);
  if (sealed) {
    // What a device with the same secret wrote: decryption reaches the reader.
    readRecord([&] {
      Json value = runSync([bytes] { return sealAndOpen(bytes); });
      readRecord([&] { (void)SnapshotStateModel::fromMap(value); });
      readRecord([&] { (void)PageModel::fromMap(value); });
      readRecord([&] { (void)FolderModel::fromMap(value); });
    });
  } else {
    readRecord([&] { (void)runSync([bytes] { return openRecord(bytes); }); });
    readRecord([&] { (void)runSync([bytes] { return openAsset(bytes); }); });
  }
  return 0;
}
