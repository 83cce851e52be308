// What each sync file read or written last held and what it reads as, for
// the whole process: a run reads again the snapshots the run before it
// wrote, and a text equal to the one known is not parsed again. A text
// written from its value is also what a value equal to it writes as, so
// that it is not built again.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vellari {

template <class Value>
class KnownTexts {
 public:
  // The value of `text` when it is the one known for `path`.
  std::optional<Value> valueOf(const std::string& path, std::string_view text) {
    std::lock_guard lock(mutex_);
    auto it = byPath_.find(path);
    if (it == byPath_.end() || it->second.text != text) return std::nullopt;
    return it->second.value;
  }
  // The text `value` writes as, when the one known for `path` was written
  // from an equal value.
  std::optional<std::string> textOf(const std::string& path, const Value& value) {
    std::lock_guard lock(mutex_);
    auto it = byPath_.find(path);
    if (it == byPath_.end() || !it->second.written || !(it->second.value == value)) return std::nullopt;
    return it->second.text;
  }
  void keep(const std::string& path, std::string text, Value value, bool written) {
    std::lock_guard lock(mutex_);
    byPath_.insert_or_assign(path, Known{std::move(text), std::move(value), written});
  }

 private:
  struct Known {
    std::string text;
    Value value;
    bool written = false;
  };
  std::mutex mutex_;
  std::map<std::string, Known> byPath_;
};

}  // namespace vellari
