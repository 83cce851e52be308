#include "services/sync/core/server/channels/base.h"

#include "runtime/attempt.h"
#include "services/sync/core/server/channels/channel_errors.h"
#include "utils/exception.h"
#include "utils/log.h"

#include <algorithm>

namespace vellari {

bool isMissingFile(const ChannelFile& file) {
  if (std::holds_alternative<std::monostate>(file)) return true;
  if (auto* json = std::get_if<Json>(&file)) return json->is_null();
  return false;
}

BaseChannel::BaseChannel(Json config, std::string origin, std::string accountId)
    : config(std::move(config)), origin(std::move(origin)), accountId(std::move(accountId)) {}

BaseChannel::~BaseChannel() = default;

bool isKeyInDir(const std::string& key, const std::string& dir) {
  std::string d = dir;
  while (!d.empty() && d.back() == '/') d.pop_back();
  if (d.empty()) return false;
  if (key == d) return true;
  return key.size() > d.size() && key.compare(0, d.size(), d) == 0 && key[d.size()] == '/';
}

Task<bool> BaseChannel::probe(std::string path, std::string tag) {
  const std::string probeText = "1";
  auto steps = [&]() -> Task<void> {
    Bytes written(probeText.begin(), probeText.end());
    co_await updateFile(path, std::move(written));
    ChannelFile back = co_await getFile(path, ChannelResponseType::plain);
    auto* text = std::get_if<Json>(&back);
    if (!text || !text->is_string() || text->get<std::string>() != probeText) {
      std::string code = channel_errors::kOriginTest;
      throw AppException(std::move(code));
    }
    co_await delFile(path);
  };
  Attempt<void> probed = co_await attempt(steps);
  if (probed.ok()) co_return true;
  std::string message = tag + " service err: ";
  loger().error(message, probed.error());
  co_return false;
}

Task<StoredFileReport> BaseChannel::uploadFileFromFile(std::string path, std::string localFile) {
  co_await updateFileFromFile(std::move(path), std::move(localFile));
  co_return StoredFileReport{};
}

Task<std::optional<Bytes>> BaseChannel::getFileRange(std::string path, std::uint64_t offset, std::uint64_t length) {
  ChannelFile file = co_await getFile(path, ChannelResponseType::bytes);
  std::optional<Bytes> out = rangeOfFile(std::move(file), offset, length);
  co_return out;
}

std::optional<Bytes> rangeOfFile(ChannelFile file, std::uint64_t offset, std::uint64_t length) {
  if (std::holds_alternative<std::monostate>(file)) return std::nullopt;
  Bytes all;
  if (auto* bytes = std::get_if<Bytes>(&file)) {
    all = std::move(*bytes);
  } else if (auto* json = std::get_if<Json>(&file); json && json->is_binary()) {
    all.assign(json->get_binary().begin(), json->get_binary().end());
  } else if (json && json->is_string()) {
    const std::string& text = json->get_ref<const std::string&>();
    all.assign(text.begin(), text.end());
  }
  return cutRange(all, offset, length);
}

Bytes cutRange(const Bytes& all, std::uint64_t offset, std::uint64_t length) {
  if (offset >= all.size()) return {};
  std::uint64_t end = std::min<std::uint64_t>(all.size(), offset + length);
  return Bytes(all.begin() + static_cast<std::ptrdiff_t>(offset), all.begin() + static_cast<std::ptrdiff_t>(end));
}

}  // namespace vellari
