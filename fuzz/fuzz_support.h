// Shared pieces of the fuzz targets.
#pragma once

#include "utils/json_text.h"
#include "vellari/platform/platform.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vellari::fuzz {

inline std::string textOf(const std::uint8_t* data, std::size_t size) {
  return std::string(reinterpret_cast<const char*>(data), size);
}

inline std::vector<std::uint8_t> bytesOf(const std::uint8_t* data, std::size_t size) {
  return std::vector<std::uint8_t>(data, data + size);
}

// Failures that the code under test reports go nowhere: the default backend
// would append every one of them to a file.
class DroppingCrashReporter final : public platform::CrashReporter {
 public:
  void init(const platform::CrashReporterOptions&) override {}
  void capture(const platform::CrashEvent&) override {}
  void setUser(std::optional<nlohmann::ordered_json>) override {}
  void setTag(const std::string&, const std::string&) override {}
  void removeTag(const std::string&) override {}
  void setContext(const std::string&, const nlohmann::ordered_json&) override {}
  void removeContext(const std::string&) override {}
};

inline void dropCrashReports() {
  platform::Platform p;
  p.crashReporter = std::make_shared<DroppingCrashReporter>();
  platform::setPlatform(std::move(p));
}

// The input read the way outside JSON is read; nothing when the reader refuses it.
inline std::optional<nlohmann::ordered_json> jsonOf(const std::uint8_t* data, std::size_t size) {
  try {
    return parseJsonText(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const nlohmann::ordered_json::parse_error&) {
    return std::nullopt;
  }
}

}  // namespace vellari::fuzz

// The start-up of a target that needs nothing else.
#define VELLARI_FUZZ_DROP_CRASH_REPORTS()                  \
  extern "C" int LLVMFuzzerInitialize(int*, char***) {   \
    vellari::fuzz::dropCrashReports();                   \
    return 0;                                            \
  }
