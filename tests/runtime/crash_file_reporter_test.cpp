/*
 * Checks the crash reporter that appends events to a file, on a fake platform whose application
 * support directory decides where that file lies. The tests make a reporter, may set a scope of
 * user, tags and contexts, call capture and read the file back from disk. Nothing closes or
 * flushes the reporter before the read, so a line has to be on disk when capture returns.
 */
#include "runtime/platform_defaults.h"

#include "support/core/fake_platform.h"
#include "support/test_env.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace vellari {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

using test::modeOf;

// A line that is not valid JSON makes parse throw and fails the test; a missing file gives an
// empty vector.
std::vector<Json> readLines(const fs::path& p) {
  std::ifstream in(p);
  std::vector<Json> out;
  std::string line;
  while (std::getline(in, line)) out.push_back(Json::parse(line));
  return out;
}

platform::CrashEvent message(const std::string& text, const std::string& level = "error") {
  platform::CrashEvent ev;
  ev.kind = "message";
  ev.level = level;
  ev.message = text;
  return ev;
}

class CrashFileReporterTest : public test::AppTest {
 protected:
  fs::path file() const { return appSupport() / "crash_reports.jsonl"; }
};

TEST_F(CrashFileReporterTest, AppendsEachEventAsOneJsonLineWithTheScope) {
  auto r = makeFileCrashReporter();
  platform::CrashReporterOptions opts;
  opts.release = "vellari@1.2.3+45";
  r->init(opts);
  // The scope has to be merged with what the event carries: account_id comes from here and frame
  // from the event, and both end up in the first line's tags. ordered_json compares objects in key
  // order, so the scope's entries must come before the event's.
  r->setUser(Json::parse(R"({"id":"42","data":{"account_id":"42"}})"));
  r->setTag("account_id", "42");
  r->setContext("account", Json::parse(R"({"account_id":"42"})"));

  platform::CrashEvent ev;
  ev.kind = "exception";
  ev.level = "error";
  ev.message = "AppException: [system] error_app_system";
  ev.exceptionType = "AppException";
  ev.stackTrace = "#0 run";
  ev.fingerprint = {"a", "b"};
  ev.tags["frame"] = "main";
  ev.contexts["diagnostics"] = Json::parse(R"({"code":-1})");
  r->capture(ev);

  // Clearing the scope must affect later events only. The second line then has no user key at all,
  // while tags and contexts stay as empty objects.
  r->setUser(std::nullopt);
  r->removeTag("account_id");
  r->removeContext("account");
  r->capture(message("second", "warning"));

  auto lines = readLines(file());
  ASSERT_EQ(lines.size(), 2u);
  const Json& first = lines[0];
  EXPECT_EQ(first["kind"], "exception");
  EXPECT_EQ(first["level"], "error");
  EXPECT_EQ(first["message"], "AppException: [system] error_app_system");
  EXPECT_EQ(first["exceptionType"], "AppException");
  EXPECT_EQ(first["stackTrace"], "#0 run");
  EXPECT_EQ(first["fingerprint"], Json::parse(R"(["a","b"])"));
  EXPECT_EQ(first["tags"], Json::parse(R"({"account_id":"42","frame":"main"})"));
  EXPECT_EQ(first["contexts"], Json::parse(R"({"account":{"account_id":"42"},"diagnostics":{"code":-1}})"));
  EXPECT_EQ(first["user"]["id"], "42");
  EXPECT_EQ(first["release"], "vellari@1.2.3+45");
  EXPECT_TRUE(first["timestamp"].is_number_integer());
  const Json& second = lines[1];
  EXPECT_EQ(second["message"], "second");
  EXPECT_EQ(second["level"], "warning");
  EXPECT_FALSE(second.contains("user"));
  EXPECT_EQ(second["tags"], Json::object());
  EXPECT_EQ(second["contexts"], Json::object());
}

TEST_F(CrashFileReporterTest, TheFileAndNewDirectoriesArePrivate) {
  // Two levels are missing here, and both must be created with mode 0700, not just the innermost
  // one.
  auto nested = appSupport() / "support/app";
  platform::current().systemInfo = std::make_shared<test::FakeSystemInfo>(nested.string());
  auto r = makeFileCrashReporter();
  r->capture(message("one"));
  EXPECT_EQ(modeOf(nested / "crash_reports.jsonl"), 0600u);
  EXPECT_EQ(modeOf(nested), 0700u);
  EXPECT_EQ(modeOf(appSupport() / "support"), 0700u);

  // A file left readable by others is narrowed on the next event.
  fs::permissions(nested / "crash_reports.jsonl", fs::perms(0644));
  r->capture(message("two"));
  EXPECT_EQ(modeOf(nested / "crash_reports.jsonl"), 0600u);
  EXPECT_EQ(readLines(nested / "crash_reports.jsonl").size(), 2u);
}

TEST_F(CrashFileReporterTest, SecretsNeverReachTheFile) {
  auto r = makeFileCrashReporter();
  r->setUser(Json::parse(R"({"id":"42","data":{"account_id":"42"}})"));
  platform::CrashEvent ev = message("upload to https://h/o?X-Amz-Signature=sig-1 failed");
  ev.stackTrace = "Authorization: Bearer tok-2";
  ev.contexts["diagnostics"] = Json::parse(R"({"access_token":"tok-3"})");
  ev.tags["secret"] = "tok-4";
  r->capture(ev);
  std::ifstream in(file());
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (const char* secret : {"sig-1", "tok-2", "tok-3", "tok-4"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
  }
  // A missing or empty file would also pass the loop above, so this shows that the line was
  // written and that harmless scope data survives.
  EXPECT_NE(text.find("\"account_id\":\"42\""), std::string::npos);
}

TEST_F(CrashFileReporterTest, NeverFailsItsCaller) {
  test::fakePlatform().systemInfo->failAppSupport = true;
  auto r = makeFileCrashReporter();
  EXPECT_NO_THROW(r->capture(message("lost")));
  // A file in place of the directory: nothing written, nothing thrown.
  test::fakePlatform().systemInfo->failAppSupport = false;
  // The temporary stream closes at the end of this statement, so the blocker is a plain file on
  // disk before the reporter tries to use it as a directory.
  std::ofstream(appSupport() / "blocker") << "x";
  platform::current().systemInfo = std::make_shared<test::FakeSystemInfo>((appSupport() / "blocker").string());
  EXPECT_NO_THROW(r->capture(message("lost too")));
}

}  // namespace
}  // namespace vellari
