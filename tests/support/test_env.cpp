/*
 * Gives each test a clean process: a private directory, freshly reset shared state and a fake
 * platform, plus small helpers for tools, waiting and files. Resets collect in one list that
 * AppTest runs on both sides of a test.
 */
#include "support/test_env.h"

#include "support/core/fake_platform.h"

#include "constants/app_constants.h"
#include "i18n/strings.h"
#include "runtime/async.h"
#include "services/pathservice/local.h"
#include "utils/shared_perf.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <stdexcept>
#include <vector>

namespace vellari::test {

namespace {
std::vector<void (*)()>& resets() {
  // Built on first use, so static initialisers in other files can register before this file's own
  // have run.
  static std::vector<void (*)()> r;
  return r;
}
// The foundation's process-wide state, which every suite shares.
void resetFoundation() {
  resetPrefsForTests();
  localPathService().resetForTests();
  LocaleSettings::resetForTest();
  resetAppConstantsForTest();
}
void runResets() {
  resetFoundation();
  for (auto r : resets()) r();
}
}  // namespace

void addSingletonReset(void (*reset)()) { resets().push_back(reset); }

bool haveTool(const std::string& program) {
  return std::system(("command -v '" + program + "' >/dev/null 2>&1").c_str()) == 0;
}

bool inCi() {
  const char* ci = std::getenv("CI");
  return ci && std::string(ci) == "true";
}

// The condition is taken by value, so it lives in the coroutine frame across each suspension. It
// is tested before the deadline.
Task<void> waitUntil(std::function<bool()> condition) {
  auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > giveUp) throw std::runtime_error("waitUntil: the event never came");
    co_await sleepFor(std::chrono::milliseconds(1));
  }
}

TempDir::TempDir() {
  std::random_device rd;
  auto base = std::filesystem::temp_directory_path();
  for (;;) {
    auto p = base / ("vellari-test-" + std::to_string(rd()));
    // False means the name is already taken, so another number is tried.
    if (std::filesystem::create_directory(p)) {
      path_ = p;
      break;
    }
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path sourceDir() {
  const char* s = std::getenv("VELLARI_SOURCE_DIR");
  return s ? s : VELLARI_TEST_SOURCE_DIR;
}
std::filesystem::path binaryDir() {
  const char* s = std::getenv("VELLARI_BINARY_DIR");
  return s ? s : VELLARI_TEST_BINARY_DIR;
}

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Merges top-level keys only; a nested object is replaced whole.
Json with(Json config, const Json& more) {
  for (const auto& [k, v] : more.items()) config[k] = v;
  return config;
}

unsigned modeOf(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  // Drops the file type but keeps the setuid, setgid and sticky bits: 0100644 gives 0644.
  return st.st_mode & 07777;
}

void AppTest::SetUp() {
  home_ = std::make_unique<TempDir>();
  runResets();
  installFakePlatform(home_->str());
}

void AppTest::TearDown() {
  // Resets run while the directory still exists.
  runResets();
  home_.reset();
}

}  // namespace vellari::test
