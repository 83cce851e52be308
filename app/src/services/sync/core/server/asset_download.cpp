#include "services/sync/core/server/asset_download.h"

#include "runtime/attempt.h"
#include "utils/file.h"

#include <memory>
#include <optional>

namespace vellari {

namespace {

// The receiving end of one asset download: each piece goes through the
// decoder into the temporary file, which a thread of its own writes while the
// next pieces arrive. Failures are kept (the transfer stops at the first: a
// failed write of the file at the next piece after it), apart by where they
// arose.
class AssetFileReceiver : public ByteSink {
 public:
  explicit AssetFileReceiver(std::string destination) : file_(std::move(destination)) {}

  void attach(std::unique_ptr<SyncAssetStreamDecoder> decoder) { decoder_ = std::move(decoder); }
  void writeOut(const std::uint8_t* data, std::size_t size) {
    try {
      file_.write(data, size);
    } catch (...) {
      localFailure = std::current_exception();
      throw;
    }
  }

  void restart(std::optional<std::uint64_t>) override {
    decodeFailure = nullptr;
    try {
      file_.restart();
    } catch (...) {
      localFailure = std::current_exception();
      throw;
    }
    decoder_->restart();
  }

  bool write(const std::uint8_t* data, std::size_t size) override {
    if (localFailure || decodeFailure) return false;
    try {
      decoder_->push(data, size);
    } catch (...) {
      if (!localFailure) decodeFailure = std::current_exception();
      return false;
    }
    return true;
  }
  // The decoder and the file gather the pieces themselves.
  std::size_t gatherUpTo() const override { return 0; }

  // Decodes what the decoder still holds and puts the file in place.
  void complete() {
    try {
      decoder_->finish();
    } catch (...) {
      if (!localFailure) decodeFailure = std::current_exception();
      return;
    }
    try {
      file_.commit();
    } catch (...) {
      localFailure = std::current_exception();
    }
  }

  std::uint64_t received() const { return decoder_->received(); }

  std::exception_ptr localFailure;
  std::exception_ptr decodeFailure;

 private:
  BackgroundAtomicFileWriter file_;
  std::unique_ptr<SyncAssetStreamDecoder> decoder_;
};

}  // namespace

Task<AssetFileDownload> downloadAssetFile(BaseChannel& channel, std::string path, SyncServerCryptoService& crypto,
                                          std::string destination) {
  AssetFileDownload out;
  std::shared_ptr<AssetFileReceiver> receiver;
  try {
    receiver = std::make_shared<AssetFileReceiver>(destination);
  } catch (...) {
    out.localFailure = std::current_exception();
    co_return out;
  }
  AssetFileReceiver* into = receiver.get();
  SyncAssetStreamDecoder::Output write = [into](const std::uint8_t* data, std::size_t size) {
    into->writeOut(data, size);
  };
  try {
    std::unique_ptr<SyncAssetStreamDecoder> decoder = co_await crypto.assetStreamDecoder(std::move(write));
    receiver->attach(std::move(decoder));
  } catch (...) {
    out.decodeFailure = std::current_exception();
    co_return out;
  }
  auto reading = [&] { return channel.getFileInto(path, receiver); };
  Attempt<bool> read = co_await attempt(reading);
  std::exception_ptr channelFailure = read.error();
  if (read.ok()) out.found = read.value();
  out.received = receiver->received();
  // A refusal of the receiver ends the transfer, which the channel then
  // reports: the receiver's own reason is the failure.
  if (receiver->localFailure) {
    out.localFailure = receiver->localFailure;
  } else if (receiver->decodeFailure) {
    out.decodeFailure = receiver->decodeFailure;
  } else if (channelFailure) {
    out.channelFailure = channelFailure;
  } else if (out.found) {
    receiver->complete();
    out.localFailure = receiver->localFailure;
    out.decodeFailure = receiver->decodeFailure;
  }
  co_return out;
}

}  // namespace vellari
