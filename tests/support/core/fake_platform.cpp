/*
 * Scripts the platform's basic services and keeps what they are asked. installFakePlatform makes
 * the fakes, stores them in one process-wide FakePlatform and hands the same shared pointers to
 * platform::setPlatform, so a test sets answers and reads records on the very objects the library
 * calls. The crash reporter's methods take its mutex for each access.
 */
#include "support/core/fake_platform.h"

namespace vellari::test {

std::string FakeSystemInfo::applicationSupportDirectory() {
  // Counted before the failure check, so a lookup that throws counts too.
  ++appSupportLookups;
  if (failAppSupport) throw platform::PlatformError("no_dir", "no application support directory");
  return appSupport_;
}

void FakeCrashReporter::init(const platform::CrashReporterOptions& o) {
  std::lock_guard l(mu_);
  options = o;
}
void FakeCrashReporter::capture(const platform::CrashEvent& event) {
  std::lock_guard l(mu_);
  // Throws before the push, so a failed capture leaves no event behind.
  if (throwOnCapture) throw std::runtime_error("crash reporter down");
  events_.push_back(event);
}
void FakeCrashReporter::setUser(std::optional<nlohmann::ordered_json> u) {
  std::lock_guard l(mu_);
  user = std::move(u);
}
void FakeCrashReporter::setTag(const std::string& key, const std::string& value) {
  std::lock_guard l(mu_);
  tags[key] = value;
}
void FakeCrashReporter::removeTag(const std::string& key) {
  std::lock_guard l(mu_);
  tags.erase(key);
}
void FakeCrashReporter::setContext(const std::string& key, const nlohmann::ordered_json& value) {
  std::lock_guard l(mu_);
  contexts[key] = value;
}
void FakeCrashReporter::removeContext(const std::string& key) {
  std::lock_guard l(mu_);
  contexts.erase(key);
}
std::vector<platform::CrashEvent> FakeCrashReporter::events() {
  std::lock_guard l(mu_);
  return events_;
}

namespace {
FakePlatform& stored() {
  static FakePlatform p;
  return p;
}
}  // namespace

FakePlatform& installFakePlatform(const std::string& appSupport) {
  auto& f = stored();
  // New objects on each install: counters, tags and events start afresh, while a fake still held
  // from an earlier install keeps its own.
  f.systemInfo = std::make_shared<FakeSystemInfo>(appSupport);
  f.appInfo = std::make_shared<FakeAppInfo>();
  f.crashReporter = std::make_shared<FakeCrashReporter>();
  platform::Platform p;
  p.systemInfo = f.systemInfo;
  p.appInfo = f.appInfo;
  p.crashReporter = f.crashReporter;
  platform::setPlatform(std::move(p));
  return f;
}

FakePlatform& fakePlatform() { return stored(); }

}  // namespace vellari::test
