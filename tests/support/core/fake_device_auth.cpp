/*
 * authenticate copies the answer, error and delay set at that moment and spawns a coroutine that
 * sleeps and then calls done. Changing the fields during the wait therefore affects only later
 * prompts, and the coroutine never touches the fake itself.
 */
#include "support/core/fake_device_auth.h"

#include "runtime/app_loop.h"
#include "runtime/async.h"
#include "vellari/platform/platform.h"

namespace vellari::test {

namespace {
// A free coroutine: its parameters live in its frame (a lambda's captures
// would die with the temporary lambda).
Task<void> answerLater(platform::Completion<bool> done, std::exception_ptr error, bool answer,
                       std::chrono::milliseconds wait) {
  co_await sleepFor(wait);
  done(error, answer);
}
}  // namespace

void FakeDeviceAuthenticator::authenticate(const std::string& reason,
                                           platform::Completion<bool> done) {
  ++prompts_;
  lastReason_ = reason;
  std::exception_ptr error;
  if (errorCode) {
    error = std::make_exception_ptr(platform::PlatformError(*errorCode, "fake authentication error"));
  }
  bool answer = result;
  auto wait = delay;
  spawn(answerLater(std::move(done), error, answer, wait));
}

std::string FakeDeviceAuthenticator::lastReason() const { return lastReason_; }

std::shared_ptr<FakeDeviceAuthenticator> installFakeDeviceAuth() {
  auto fake = std::make_shared<FakeDeviceAuthenticator>();
  // The platform and the test share this one object, so the test can change its answers after
  // installing it.
  platform::current().deviceAuth = fake;
  return fake;
}

}  // namespace vellari::test
