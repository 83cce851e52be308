/*
 * Stores, reads and deletes channel files in an iCloud container through the platform's callback
 * interface. Uploads and downloads go through runTransfer, which turns the callbacks into one
 * awaitable result with a time-out; getFile and updateFile stage their bytes in a temp file that
 * mirrors the container path. Each operation runs its steps under attempt, cleans up, and then
 * either accepts a not-found error as a normal outcome or passes the failure to raise. ping chains
 * updateFile, getFile and delFile into one round trip.
 */
#include "services/sync/core/server/channels/icloud.h"

#include "runtime/async.h"
#include "runtime/attempt.h"
#include "runtime/await_platform.h"
#include "utils/exception.h"
#include "utils/file.h"
#include "utils/json_text.h"
#include "utils/log.h"
#include "utils/utf8.h"
#include "vellari/platform/platform.h"

#include <boost/asio/steady_timer.hpp>

#include <cctype>
#include <filesystem>
#include <mutex>
#include <stdexcept>

namespace vellari {

namespace fs = std::filesystem;

namespace {

constexpr const char* kServiceErr = "sync_icloud_service_err";

std::mutex& timeoutMutex() {
  static std::mutex m;
  return m;
}
// Shared by all channels and guarded by timeoutMutex(); while it is empty, transferTimeout()
// answers 30 seconds.
std::optional<std::chrono::steady_clock::duration>& timeoutOverride() {
  static std::optional<std::chrono::steady_clock::duration> value;
  return value;
}

platform::ICloudContainer& container() {
  auto service = platform::current().icloud;
  if (!service) throw AppException(kServiceErr, "iCloud is not available on this device");
  return *service;
}

// True when `text` holds "Code=<code>" with nothing but a non-digit (or the
// end) after the number.
bool hasExactCode(const std::string& text, const std::string& code) {
  // The search goes on after a rejected hit: for code "4" the text "Code=40, Code=4)" fails at the
  // first place, where a digit follows, and matches at the second. The cast is needed because
  // isdigit is undefined for negative char values.
  const std::string marker = "Code=" + code;
  for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) {
    auto end = at + marker.size();
    bool digitAfter = end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]));
    if (!digitAfter) return true;
  }
  return false;
}

void requireRelativePath(const std::string& path, const char* message) {
  if (!isValidICloudRelativePath(path)) throw std::invalid_argument(message);
}

bool isBlank(const std::string& s) { return s.find_first_not_of(" \t\r\n\f\v") == std::string::npos; }

// Rethrows a failure as the channel reports it: an AppException as it is,
// anything else as "sync_icloud_service_err" without data, after the log.
[[noreturn]] void raise(const char* logText, std::exception_ptr error) {
  // The original error of any other type survives only in this log entry; callers see just the
  // code.
  loger().error(logText, error);
  try {
    std::rethrow_exception(error);
  } catch (const AppException&) {
    throw;
  } catch (...) {
  }
  throw AppException(kServiceErr);
}

// Shared by the done callback, the timer and the waiting coroutine. Whichever of the first two
// sets `completed` first decides the outcome; the other then does nothing.
struct TransferState {
  AsyncEvent done;
  std::exception_ptr error;
  bool completed = false;
  bool timedOut = false;
};

// Starts a transfer and waits for the end of its progress stream, at most
// the transfer time-out.
Task<void> runTransfer(std::function<void(platform::ICloudTransferEvents)> start, const char* listenerLog,
                       std::optional<std::string> timeoutMessage) {
  auto exec = co_await asio::this_coro::executor;
  auto state = std::make_shared<TransferState>();
  platform::ICloudTransferEvents events;
  events.progress = [](double) {};
  std::string log = listenerLog ? listenerLog : "";
  events.done = [exec, state, log](std::exception_ptr e) {
    // The platform may call back on another thread or while start is still running, so the state
    // is changed only after a hop to the coroutine's executor. The captured shared_ptr keeps the
    // state alive for an end that arrives after the time-out, which is then ignored.
    asio::post(exec, [state, e, log] {
      if (state->completed) return;
      if (e && !log.empty()) loger().error(log, e);
      state->completed = true;
      state->error = e;
      state->done.set();
    });
  };
  start(std::move(events));
  asio::steady_timer timer(exec);
  timer.expires_after(AppleCloudChannel::transferTimeout());
  timer.async_wait([state](boost::system::error_code ec) {
    // cancel() delivers an error code, but a timer that had already expired may still arrive
    // without one, hence the test of `completed` as well.
    if (ec || state->completed) return;
    state->completed = true;
    state->timedOut = true;
    state->done.set();
  });
  co_await state->done.wait();
  timer.cancel();
  if (state->timedOut) throw AppException(kServiceErr, timeoutMessage);
  if (state->error) std::rethrow_exception(state->error);
}

std::string readWhole(const std::string& path) {
  auto bytes = readFileIfExists(path);
  if (!bytes) throw std::runtime_error("the downloaded file is missing");
  return *bytes;
}

}  // namespace

// Checks one segment per turn. "a/b.json" passes; "/a", "a//b" and "a/" fail on an empty segment,
// and "../a" and ".a" on the leading dot. The limit of 255 counts bytes, not characters.
bool isValidICloudRelativePath(const std::string& relativePath) {
  if (relativePath.empty()) return false;
  std::size_t start = 0;
  while (true) {
    auto slash = relativePath.find('/', start);
    std::string segment = relativePath.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (segment.empty() || segment.size() > 255 || segment.front() == '.' ||
        segment.find(':') != std::string::npos || segment.find('\0') != std::string::npos) {
      return false;
    }
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

// Anything but a PlatformError is false, so a time-out, which is an AppException, is not taken for
// a missing file.
bool isICloudNotFoundError(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const platform::PlatformError& e) {
    if (e.code() == "E_FNF") return true;
    std::string text = e.code() + " " + e.message();
    return hasExactCode(text, "4") || hasExactCode(text, "257");
  } catch (...) {
  }
  return false;
}

AppleCloudChannel::AppleCloudChannel(std::string accountId, Json config, std::string origin)
    : BaseChannel(std::move(config), std::move(origin), std::move(accountId)) {}

std::chrono::steady_clock::duration AppleCloudChannel::transferTimeout() {
  std::lock_guard lock(timeoutMutex());
  return timeoutOverride().value_or(std::chrono::seconds(30));
}

void AppleCloudChannel::setTransferTimeoutForTests(std::optional<std::chrono::steady_clock::duration> timeout) {
  std::lock_guard lock(timeoutMutex());
  timeoutOverride() = timeout;
}

// The path check comes first and keeps ".." segments out of the joined path. The name depends on
// the path alone, so repeated calls give the same local file.
std::string AppleCloudChannel::getTempPath(const std::string& path) {
  requireRelativePath(path, "invalid relativePath");
  std::string local = platform::current().systemInfo->temporaryDirectory() + "/" + path;
  fs::create_directories(fs::path(local).parent_path());
  return local;
}

// An empty path means that the operation failed before it had a temp file. Errors are dropped here
// so that clean-up cannot replace the failure being reported.
void AppleCloudChannel::deleteTempFile(const std::string& localPath) {
  std::error_code ec;
  if (!localPath.empty()) fs::remove(localPath, ec);
}

Task<ChannelFile> AppleCloudChannel::getFile(std::string path, std::optional<ChannelResponseType> responseType) {
  // Declared outside the lambda so that the code after attempt can still delete the file when a
  // step fails.
  std::string temp;
  auto download = [&]() -> Task<ChannelFile> {
    requireRelativePath(path, "invalid relativePath");
    temp = getTempPath(path);
    if (isBlank(temp) || temp.back() == '/') throw std::invalid_argument("invalid destinationFilePath");
    auto& icloud = container();
    std::string local = temp;
    std::function<void(platform::ICloudTransferEvents)> start = [&icloud, path, local](
                                                                    platform::ICloudTransferEvents events) {
      icloud.download(kICloudContainerId, path, local, std::move(events));
    };
    std::optional<std::string> noMessage;
    // No listener log is passed: runTransfer would otherwise log a missing file as an error,
    // although getFile answers it with std::monostate.
    co_await runTransfer(start, nullptr, noMessage);
    std::string bytes;
    try {
      bytes = readWhole(temp);
    } catch (...) {
      loger().error("icloud read downloaded temp file err: ", std::current_exception());
      throw;
    }
    deleteTempFile(temp);
    ChannelFile out;
    if (!responseType || *responseType == ChannelResponseType::json) {
      if (!utf8::isValid(bytes)) throw std::invalid_argument("the file is not UTF-8 text");
      out = parseJsonText(bytes);
    } else {
      out = Bytes(bytes.begin(), bytes.end());
    }
    co_return out;
  };
  Attempt<ChannelFile> file = co_await attempt(download);
  if (file.ok()) co_return std::move(file).value();
  deleteTempFile(temp);
  if (isICloudNotFoundError(file.error())) co_return std::monostate{};
  raise("icloud download file err: ", file.error());
}

// Leaves failures unmapped; updateFile and updateFileFromFile pass them to raise.
Task<void> AppleCloudChannel::upload(std::string localPath, std::string relativePath, const char* listenerLog) {
  if (isBlank(localPath)) throw std::invalid_argument("invalid filePath");
  requireRelativePath(relativePath, "invalid destination relative path");
  auto& icloud = container();
  std::function<void(platform::ICloudTransferEvents)> start = [&icloud, localPath, relativePath](
                                                                  platform::ICloudTransferEvents events) {
    icloud.upload(kICloudContainerId, localPath, relativePath, std::move(events));
  };
  std::optional<std::string> timeoutMessage = "iCloud upload timeout";
  co_await runTransfer(start, listenerLog, timeoutMessage);
}

Task<void> AppleCloudChannel::updateFile(std::string path, Bytes bytes) {
  std::string temp;
  auto write = [&]() -> Task<void> {
    requireRelativePath(path, "invalid destination relative path");
    temp = getTempPath(path);
    writeFileAtomically(temp, std::string(bytes.begin(), bytes.end()));
    co_await upload(temp, path, "icloud upload error: ");
  };
  Attempt<void> written = co_await attempt(write);
  // Runs before the result is looked at, so the temp file goes on success and on failure alike.
  deleteTempFile(temp);
  if (written.ok()) co_return;
  raise("icloud upload service err: ", written.error());
}

// Uploads the caller's file in place and, unlike updateFile, deletes nothing locally.
Task<void> AppleCloudChannel::updateFileFromFile(std::string path, std::string localFile) {
  auto uploading = upload(localFile, path, "icloud upload file error: ");
  Attempt<void> uploaded = co_await attempt(uploading);
  if (uploaded.ok()) co_return;
  raise("icloud upload file service err: ", uploaded.error());
}

// Removes the container entry at `path`. An entry already gone counts as
// removed: an interrupted run repeats its deletes.
static Task<void> removeEntry(std::string path, const char* logText) {
  // delFile and removeDir both end here and differ only in the log text. The path check and
  // container() sit inside the lambda so that their failures also reach raise.
  auto removing = [&]() -> Task<void> {
    requireRelativePath(path, "invalid relativePath");
    auto& icloud = container();
    co_await awaitPlatformVoid([&](platform::VoidCompletion done) {
      icloud.remove(kICloudContainerId, path, std::move(done));
    });
  };
  Attempt<void> removed = co_await attempt(removing);
  if (removed.ok() || isICloudNotFoundError(removed.error())) co_return;
  raise(logText, removed.error());
}

Task<void> AppleCloudChannel::delFile(std::string path) {
  co_await removeEntry(path, "icloud del service err: ");
}

Task<void> AppleCloudChannel::removeDir(std::string path) { co_await removeEntry(path, "icloud remove dir service err: "); }

Task<bool> AppleCloudChannel::ping(std::string path) {
  // Has to stay in the compact form that dump() writes; a space after the colon would make the
  // comparison below fail.
  const std::string text = "{\"ping\":\"pong\"}";
  try {
    Bytes bytes(text.begin(), text.end());
    co_await updateFile(path, std::move(bytes));
    ChannelFile value = co_await getFile(path);
    // A file that is not found comes back as std::monostate, which leaves this pointer null and
    // the probe failed.
    const Json* json = std::get_if<Json>(&value);
    if (json && json->dump() == text) {
      // Deleting is part of the test: if it throws, the handler below logs it and the result is
      // false. Failures are not thrown on, so pingCustomChannel can report them under its own
      // code.
      co_await delFile(path);
      co_return true;
    }
    loger().error("icloud service ping err: the probe did not read back");
  } catch (...) {
    loger().error("icloud service ping err: ", std::current_exception());
  }
  co_return false;
}

}  // namespace vellari
