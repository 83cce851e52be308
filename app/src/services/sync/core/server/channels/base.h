// The one interface through which the sync engine reaches a storage target:
// whole files by key. The failure mapping that the channels share is in
// channel_errors.h.
#pragma once

#include "net/upload_source.h"
#include "runtime/attempt.h"
#include "runtime/task.h"
#include "services/sync/core/server/channels/channel_errors.h"
#include "utils/byte_sink.h"
#include "utils/json_types.h"

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

namespace vellari {

// The kind of content a caller asks getFile for.
enum class ChannelResponseType { bytes, plain, json, stream };

// What getFile gives: nothing (no file at the key), the bytes, or a JSON
// value (a text, a decoded JSON document, or a service's reply data). A JSON
// null also means that there is no file.
using ChannelFile = std::variant<std::monostate, Bytes, Json>;

// True when `file` holds no content (no file at the key).
bool isMissingFile(const ChannelFile& file);
// The bytes from `offset` on, at most `length` of them (none past the end).
Bytes cutRange(const Bytes& all, std::uint64_t offset, std::uint64_t length);
// The same of a whole file as getFile gives it; nothing for a missing file.
std::optional<Bytes> rangeOfFile(ChannelFile file, std::uint64_t offset, std::uint64_t length);

// True when `key` is `dir` itself or lies below `dir` + "/". A trailing "/"
// of `dir` is ignored; an empty `dir` contains nothing.
bool isKeyInDir(const std::string& key, const std::string& dir);

// A sink that keeps the body in memory, reserved to the announced length:
// getFile's bytes received without a second copy.
class BytesSink : public ByteSink {
 public:
  void restart(std::optional<std::uint64_t> length) override;
  bool write(const std::uint8_t* data, std::size_t size) override;
  std::size_t gatherUpTo() const override { return 0; }
  Bytes take() { return std::move(bytes_); }

 private:
  Bytes bytes_;
};

// What a target said of a file it has just stored: the MD5 of the stored
// bytes (lower-case hex), where its reply to a single-part upload gives one.
struct StoredFileReport {
  std::optional<std::string> md5Hex;
};

// Marks a failure of a client's configuration raised while the client is
// built (a missing required key, an endpoint that is no address). buildClient
// lets it through unmapped, so the operation that built the client fails
// with it as it would had the operation met the key itself.
struct ClientConfigFailure {
  virtual ~ClientConfigFailure() = default;
};

// `length` bytes of a file from byte `offset` on.
struct ByteRange {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// Each of `ranges` read with `readOne(offset, length)`, one after another
// and in their order; nothing as soon as a read finds no file.
template <class ReadOne>
Task<std::optional<std::vector<Bytes>>> readRangesInTurn(std::vector<ByteRange> ranges, ReadOne readOne) {
  std::vector<Bytes> out;
  out.reserve(ranges.size());
  for (const ByteRange& range : ranges) {
    auto reading = readOne(range.offset, range.length);
    std::optional<Bytes> bytes = co_await std::move(reading);
    if (!bytes) co_return std::nullopt;
    out.push_back(std::move(*bytes));
  }
  co_return out;
}

// A storage target. Keys look like "vellari/DATA/<account id>/<relative
// path>". A channel object holds no connection or client between calls, so it
// may be discarded after any of them. Every operation either completes as
// described or fails with an AppException; ping never fails.
class BaseChannel {
 public:
  BaseChannel(Json config, std::string origin, std::string accountId);
  virtual ~BaseChannel();
  BaseChannel(const BaseChannel&) = delete;
  BaseChannel& operator=(const BaseChannel&) = delete;

  // The configuration with its texts decrypted (empty for the own service).
  const Json& config() const { return config_; }
  // The origin text of the account's channel entry, as stored ("0" for the
  // own service).
  const std::string& origin() const { return origin_; }
  // The account whose collection is synced: the middle part of every key.
  const std::string& accountId() const { return accountId_; }

  // The whole content of the file at `path` in the kind the channel gives for
  // `responseType`; nothing when there is no such file. A missing file is
  // never an error.
  virtual Task<ChannelFile> getFile(std::string path,
                                    std::optional<ChannelResponseType> responseType = std::nullopt) = 0;
  // The file at `path` as bytes, handed to `sink` while they arrive (the
  // sink restarted whenever the read begins again); false when there is no
  // such file, and then what the sink holds is no file. Failures as
  // getFile's (operation "getFile"). The default takes getFile's bytes and
  // hands them over at once; a channel whose client can stream overrides it,
  // so that a large file is never held in memory.
  virtual Task<bool> getFileInto(std::string path, std::shared_ptr<ByteSink> sink);
  // Creates or replaces the file at `path` with exactly `bytes`. A write
  // that returns has stored the file; a failure throws.
  virtual Task<void> updateFile(std::string path, Bytes bytes) = 0;
  // As updateFile with the content of the local file `localFile`, which the
  // channel streams or uploads in parts.
  virtual Task<void> updateFileFromFile(std::string path, std::string localFile) = 0;
  // updateFileFromFile with the content of `source` (a local file, or a
  // masked one with its header, read and masked piece by piece as it is
  // sent), and what the target's reply said of the stored file. The channels
  // of the app's targets send the source as it is read, so no masked copy is
  // written; the default, for a channel that can only hand on a file by its
  // name, writes the source's content into a temporary file for the upload
  // and removes it afterwards. It says nothing of the stored file; a channel
  // whose provider reports a digest overrides it.
  virtual Task<StoredFileReport> uploadFileFromFile(std::string path, UploadSource source);
  // At most `length` bytes of the file at `path` from byte `offset` on
  // (fewer, or none, where the file ends sooner); nothing when there is no
  // such file. It lets a caller check a stored file without fetching it
  // whole. The default fetches the whole file and cuts it: a channel whose
  // target serves byte ranges overrides it.
  virtual Task<std::optional<Bytes>> getFileRange(std::string path, std::uint64_t offset, std::uint64_t length);
  // True when getFileRanges asks for all its ranges in one request. False
  // by default: it then costs one request a range, and a caller that can
  // stop after a range had better ask getFileRange for each in turn.
  virtual bool readsRangesTogether() const;
  // Each of `ranges` of the file at `path`, as getFileRange gives it, in
  // their order; nothing when there is no such file. Failures as
  // getFileRange's. The default asks getFileRange for each in turn.
  virtual Task<std::optional<std::vector<Bytes>>> getFileRanges(std::string path, std::vector<ByteRange> ranges);
  // Deletes the file at `path`. It is not an error if the file did not
  // exist (a provider's 404 counts as success): an interrupted run repeats
  // its deletes.
  virtual Task<void> delFile(std::string path) = 0;
  // Deletes the file at `path` itself and every file whose key begins with
  // `path` + "/", and nothing else: clearing "vellari/DATA/u1" must never
  // touch "vellari/DATA/u10" (use isKeyInDir when a provider lists by a bare
  // prefix). It is not an error if nothing was there. When the call
  // completes, no such file is left.
  virtual Task<void> removeDir(std::string path) = 0;
  // True when the target accepted a write, a read-back of the same content
  // and a delete at `path`; false otherwise (every failure is logged).
  virtual Task<bool> ping(std::string path) = 0;

 protected:
  // A provider client from `make`; a failure, or no client, is mapped as
  // "createClient" (without a path), so the operation's guard receives an
  // AppException. A ClientConfigFailure is left to the operation's guard.
  template <class Client, class Make>
  std::unique_ptr<Client> buildClient(Make make) const {
    try {
      std::unique_ptr<Client> client = make();
      if (!client) throw std::logic_error("no client was built");
      return client;
    } catch (const ClientConfigFailure&) {
      throw;
    } catch (...) {
      throwChannelException(*this, "createClient", std::current_exception());
    }
  }

  // The one guard of a channel operation: awaits `body()` and hands any
  // failure to throwChannelException with `operation` and `options`, so a
  // failure leaves the channel only as a mapped AppException.
  template <class Fn>
  auto guard(std::string operation, ChannelErrorOptions options, Fn body) -> decltype(body());

  // The round-trip probe behind ping: writes the one byte "1" with the
  // channel's own updateFile, reads it back with getFile as plain text and,
  // when it reads "1", deletes it with delFile and gives true. Any failure,
  // a different read-back included (which leaves the probe file in place),
  // is logged as `tag` + " service err: " and gives false; never raises.
  Task<bool> probe(std::string path, std::string tag);

 private:
  const Json config_;
  const std::string origin_;
  const std::string accountId_;
};

template <class Fn>
auto BaseChannel::guard(std::string operation, ChannelErrorOptions options, Fn body) -> decltype(body()) {
  using T = typename decltype(body())::value_type;
  Attempt<T> outcome = co_await attempt(body);
  if (!outcome.ok()) throwChannelException(*this, operation, outcome.error(), {}, options);
  if constexpr (!std::is_void_v<T>) co_return std::move(outcome).value();
}

}  // namespace vellari
