/*
 * Supplies the default behaviour of a storage channel on top of the few operations a concrete
 * channel must implement. Whole-file reads through getFile are turned into sink deliveries, single
 * ranges or lists of ranges, and uploads of a source that is not a plain file go through a
 * temporary copy handed to updateFileFromFile. The probe chains updateFile, getFile and delFile to
 * test a target. The free functions here normalise what getFile may return, cut byte ranges and
 * match keys against a folder.
 */
#include "services/sync/core/server/channels/base.h"

#include "runtime/attempt.h"
#include "services/sync/core/server/channels/channel_errors.h"
#include "utils/exception.h"
#include "utils/log.h"
#include "vellari/platform/platform.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <algorithm>
#include <limits>

namespace vellari {

bool isMissingFile(const ChannelFile& file) {
  if (std::holds_alternative<std::monostate>(file)) return true;
  if (auto* json = std::get_if<Json>(&file)) return json->is_null();
  return false;
}

BaseChannel::BaseChannel(Json config, std::string origin, std::string accountId)
    : config_(std::move(config)), origin_(std::move(origin)), accountId_(std::move(accountId)) {}

BaseChannel::~BaseChannel() = default;

// With `dir` "a/u1/" the slash is dropped first; "a/u1/x" then matches because the character after
// the prefix is "/", while "a/u10" fails there on "0".
bool isKeyInDir(const std::string& key, const std::string& dir) {
  std::string d = dir;
  while (!d.empty() && d.back() == '/') d.pop_back();
  // A `dir` made only of slashes is empty by now and matches nothing, so it can't select the whole
  // store.
  if (d.empty()) return false;
  if (key == d) return true;
  return key.size() > d.size() && key.compare(0, d.size(), d) == 0 && key[d.size()] == '/';
}

Task<bool> BaseChannel::probe(std::string path, std::string tag) {
  const std::string probeText = "1";
  auto steps = [&]() -> Task<void> {
    Bytes written(probeText.begin(), probeText.end());
    // `path` is passed as a copy each time, since the read-back and the delete still need it.
    co_await updateFile(path, std::move(written));
    ChannelFile back = co_await getFile(path, ChannelResponseType::plain);
    auto* text = std::get_if<Json>(&back);
    // A channel that answers a plain request with Bytes instead of a JSON string fails here too,
    // even if the content is right.
    if (!text || !text->is_string() || text->get<std::string>() != probeText) {
      std::string code = channel_errors::kOriginTest;
      throw AppException(std::move(code));
    }
    co_await delFile(path);
  };
  // The lambda holds `path` and `probeText` by reference, which is sound because it is awaited to
  // its end within this frame.
  Attempt<void> probed = co_await attempt(steps);
  if (probed.ok()) co_return true;
  std::string message = tag + " service err: ";
  loger().error(message, probed.error());
  co_return false;
}

namespace {

// The content of `source` written into a new file in a fresh
// "vellari-sync-asset-*" folder of the temporary directory; gives the file.
// On failure nothing is left behind.
std::filesystem::path writeUploadToTemporaryFile(const UploadSource& source) {
  namespace fs = std::filesystem;
  const std::string root = platform::current().systemInfo->temporaryDirectory();
  fs::create_directories(root);
  std::string pattern = root + "/vellari-sync-asset-XXXXXX";
  // mkdtemp replaces the X's inside `pattern` itself, so the folder's path may be taken from it
  // only after this call.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot create a temporary directory for a sync asset");
  const fs::path dir(pattern);
  // The source's own file name is kept; the fresh folder is what makes the path unique.
  const fs::path out = dir / source.path().filename();
  try {
    UploadReader reader(source);
    std::ofstream os(out, std::ios::binary | std::ios::trunc);
    std::vector<std::uint8_t> chunk(1 << 20);
    // Reads pieces of up to 1 MiB until a read gives 0 bytes; an empty source thus leaves an empty
    // file.
    for (std::uint64_t at = 0;;) {
      const std::size_t got = reader.read(at, chunk.data(), chunk.size());
      if (got == 0) break;
      os.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(got));
      at += got;
    }
    os.flush();
    // A failed write leaves the stream in its error state, so one check after the flush covers the
    // whole loop.
    if (!os) throw std::runtime_error("writing the temporary sync asset failed");
  } catch (...) {
    std::error_code ec;
    // The stream was closed when the try block unwound. The error code overload keeps a failed
    // removal from replacing the original exception.
    fs::remove_all(dir, ec);
    throw;
  }
  return out;
}

}  // namespace

Task<StoredFileReport> BaseChannel::uploadFileFromFile(std::string path, UploadSource source) {
  if (source.isPlainFile()) {
    std::string localFile = source.path().string();
    co_await updateFileFromFile(std::move(path), std::move(localFile));
    co_return StoredFileReport{};
  }
  const std::filesystem::path temporary = writeUploadToTemporaryFile(source);
  // Moves `path` out, so this may run only once.
  auto uploadTemporary = [&] { return updateFileFromFile(std::move(path), temporary.string()); };
  // The failure is held rather than thrown, so that the folder is removed on both outcomes before
  // it is raised again.
  Attempt<void> uploaded = co_await attempt(uploadTemporary);
  std::error_code ec;
  // Removes the parent, because the copy sits in a folder made for it alone.
  std::filesystem::remove_all(temporary.parent_path(), ec);
  if (!uploaded.ok()) uploaded.rethrow();
  co_return StoredFileReport{};
}

namespace {

// The bytes of a whole file as getFile gives it, moved out where they are
// bytes already; nothing for a missing file.
std::optional<Bytes> wholeChannelFile(ChannelFile file) {
  if (std::holds_alternative<std::monostate>(file)) return std::nullopt;
  Bytes all;
  if (auto* bytes = std::get_if<Bytes>(&file)) {
    all = std::move(*bytes);
  } else if (auto* json = std::get_if<Json>(&file); json && json->is_binary()) {
    // A JSON value that is neither binary nor a string matches no branch and yields empty bytes.
    all.assign(json->get_binary().begin(), json->get_binary().end());
  } else if (json && json->is_string()) {
    const std::string& text = json->get_ref<const std::string&>();
    all.assign(text.begin(), text.end());
  }
  return all;
}

}  // namespace

// Drops what an earlier attempt delivered, so a repeated read never appends to a partial body.
void BytesSink::restart(std::optional<std::uint64_t> length) {
  bytes_.clear();
  // The announced length is a hint: one beyond reason leaves the buffer to grow.
  constexpr std::uint64_t kLargestHint = 8ULL << 30;
  // A failed reservation is swallowed: the buffer is still empty and grows as pieces arrive.
  if (length && *length <= kLargestHint) {
    try {
      bytes_.reserve(static_cast<std::size_t>(*length));
    } catch (const std::exception&) {
    }
  }
}

bool BytesSink::write(const std::uint8_t* data, std::size_t size) {
  bytes_.insert(bytes_.end(), data, data + size);
  return true;
}

Task<bool> BaseChannel::getFileInto(std::string path, std::shared_ptr<ByteSink> sink) {
  ChannelFile file = co_await getFile(path, ChannelResponseType::bytes);
  // Must come before the conversion, which would turn a JSON null into an empty file.
  if (isMissingFile(file)) co_return false;
  std::optional<Bytes> all = wholeChannelFile(std::move(file));
  if (!all) co_return false;
  sink->restart(all->size());
  // An empty file gets the restart but no write, and still counts as found.
  if (!all->empty() && !sink->write(all->data(), all->size())) {
    throw std::runtime_error("the receiver refused the body");
  }
  co_return true;
}

Task<std::optional<Bytes>> BaseChannel::getFileRange(std::string path, std::uint64_t offset, std::uint64_t length) {
  ChannelFile file = co_await getFile(path, ChannelResponseType::bytes);
  std::optional<Bytes> out = rangeOfFile(std::move(file), offset, length);
  co_return out;
}

bool BaseChannel::readsRangesTogether() const { return false; }

Task<std::optional<std::vector<Bytes>>> BaseChannel::getFileRanges(std::string path, std::vector<ByteRange> ranges) {
  // `path` is captured by reference; this coroutine's frame keeps it alive until all reads are
  // awaited below.
  auto reading = readRangesInTurn(std::move(ranges), [this, &path](std::uint64_t offset, std::uint64_t length) {
    return getFileRange(path, offset, length);
  });
  std::optional<std::vector<Bytes>> out = co_await std::move(reading);
  co_return out;
}


std::optional<Bytes> rangeOfFile(ChannelFile file, std::uint64_t offset, std::uint64_t length) {
  std::optional<Bytes> all = wholeChannelFile(std::move(file));
  if (!all) return std::nullopt;
  // A request covering the whole file returns the buffer already held instead of copying it.
  if (offset == 0 && length >= all->size()) return all;
  return cutRange(*all, offset, length);
}

Bytes cutRange(const Bytes& all, std::uint64_t offset, std::uint64_t length) {
  // For 10 bytes, offset 8 and length 5 end at min(10, 13) = 10 and give 2 bytes; offset 10 gives
  // none.
  if (offset >= all.size()) return {};
  std::uint64_t end = std::min<std::uint64_t>(all.size(), offset + length);
  return Bytes(all.begin() + static_cast<std::ptrdiff_t>(offset), all.begin() + static_cast<std::ptrdiff_t>(end));
}

}  // namespace vellari
