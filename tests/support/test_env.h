// Test helpers: a private application-support directory per test, the fake
// platform, and running coroutines on the app loop.
#pragma once

#include "runtime/app_loop.h"
#include "utils/bytes.h"
#include "utils/json_types.h"
#include "vellari/platform/platform.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace vellari::test {

// Runs a coroutine-returning callable on the app loop and returns its result.
template <class Fn>
auto run(Fn fn) {
  return runSync(std::move(fn));
}

// Waits on the app loop until `condition` holds, looking again every
// millisecond. Fails (throws) after a minute: that means the event never came,
// not that the machine was slow.
Task<void> waitUntil(std::function<bool()> condition);

// Whether `program` is on PATH.
bool haveTool(const std::string& program);
// Whether this run is a CI run (CI=true), where a missing tool fails the test
// instead of skipping it.
bool inCi();

// Skips the test when `program` (a tool or a test peer) is missing, and fails
// it in CI: there a missing tool means the install script is incomplete, and a
// green run must mean that every test ran.
#define VELLARI_REQUIRE_TOOL(program)                                                  \
  do {                                                                                 \
    if (!::vellari::test::haveTool(program)) {                                         \
      if (::vellari::test::inCi()) FAIL() << (program) << " is not installed (CI=true)"; \
      GTEST_SKIP() << (program) << " is not installed";                              \
    }                                                                                  \
  } while (0)

// A fresh temporary directory, removed when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

// The source tree (for fixtures) and the build tree.
std::filesystem::path sourceDir();
std::filesystem::path binaryDir();

// The bytes of a text.
Bytes bytesOf(std::string_view text);

// `config` with the keys of `more` set over it.
Json with(Json config, const Json& more);

// The permission bits of `path` (0 when it does not exist).
unsigned modeOf(const std::filesystem::path& path);

// A test fixture that gives every test its own application-support directory
// and a fresh platform of fakes, and forgets the process-wide singletons
// before and after the test: the foundation's (settings store, path service,
// locale, shell constants) always, other modules' through addSingletonReset.
class AppTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  const std::filesystem::path& appSupport() const { return home_->path(); }

  // Registered resets of process-wide state; modules add theirs through
  // `addSingletonReset` in a static initialiser of their test support file.
  std::unique_ptr<TempDir> home_;
};

// Adds a reset that AppTest runs before and after every test.
void addSingletonReset(void (*reset)());

}  // namespace vellari::test
