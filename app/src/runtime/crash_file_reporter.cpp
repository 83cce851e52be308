// The default crash-reporting backend: there is no hosted service on this
// platform, so events are appended as JSON lines to a private file in the
// application-support directory.
#include "runtime/platform_defaults.h"

#include "utils/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>

namespace vellari {

namespace {

using Json = nlohmann::ordered_json;

class FileCrashReporter final : public platform::CrashReporter {
 public:
  void init(const platform::CrashReporterOptions& options) override {
    std::lock_guard l(mu_);
    release_ = options.release;
    distribution_ = options.distribution;
  }

  void capture(const platform::CrashEvent& event) override {
    try {
      std::lock_guard l(mu_);
      Json j = Json::object();
      j["timestamp"] = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
      j["kind"] = event.kind;
      j["level"] = event.level;
      // The logger redacts already; a host may capture directly, so the file
      // is guarded as well.
      j["message"] = redactSecrets(event.message);
      if (!event.exceptionType.empty()) j["exceptionType"] = event.exceptionType;
      if (!event.stackTrace.empty()) j["stackTrace"] = redactSecrets(event.stackTrace);
      if (!event.fingerprint.empty()) j["fingerprint"] = redactJson(Json(event.fingerprint));
      Json tags = tags_;
      for (auto it = event.tags.begin(); it != event.tags.end(); ++it) tags[it.key()] = it.value();
      Json contexts = contexts_;
      for (auto it = event.contexts.begin(); it != event.contexts.end(); ++it)
        contexts[it.key()] = it.value();
      j["tags"] = redactJson(tags);
      j["contexts"] = redactJson(contexts);
      if (user_) j["user"] = redactJson(*user_);
      if (!release_.empty()) j["release"] = release_;
      if (!distribution_.empty()) j["dist"] = distribution_;
      append(j.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n");
    } catch (...) {
    }
  }

  void setUser(std::optional<Json> user) override {
    std::lock_guard l(mu_);
    user_ = std::move(user);
  }
  void setTag(const std::string& key, const std::string& value) override {
    std::lock_guard l(mu_);
    tags_[key] = value;
  }
  void removeTag(const std::string& key) override {
    std::lock_guard l(mu_);
    tags_.erase(key);
  }
  void setContext(const std::string& key, const Json& value) override {
    std::lock_guard l(mu_);
    contexts_[key] = value;
  }
  void removeContext(const std::string& key) override {
    std::lock_guard l(mu_);
    contexts_.erase(key);
  }

 private:
  void append(const std::string& line) {
    std::string dir = platform::current().systemInfo->applicationSupportDirectory();
    if (dir.empty()) return;
    ensurePrivateDir(dir);
    std::string path = dir + "/crash_reports.jsonl";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    // A file left by an older build or created under a wider umask is
    // narrowed too.
    ::fchmod(fd, 0600);
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
      ssize_t n = ::write(fd, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      p += n;
      left -= static_cast<size_t>(n);
    }
    ::close(fd);
  }

  // Creates the missing levels of `dir` private to the user; existing ones
  // are left as they are.
  static void ensurePrivateDir(const std::string& dir) {
    std::size_t pos = 0;
    while (pos <= dir.size()) {
      std::size_t next = dir.find('/', pos);
      if (next == std::string::npos) next = dir.size();
      if (next > pos) ::mkdir(dir.substr(0, next).c_str(), 0700);
      pos = next + 1;
    }
  }

  std::mutex mu_;
  std::string release_;
  std::string distribution_;
  std::optional<Json> user_;
  Json tags_ = Json::object();
  Json contexts_ = Json::object();
};

}  // namespace

std::shared_ptr<platform::CrashReporter> makeFileCrashReporter() {
  return std::make_shared<FileCrashReporter>();
}

}  // namespace vellari
