/*
 * Tests the path service that keeps its files under the application support directory of the
 * platform, in DATA and then one directory per account. The support directory is looked up once
 * and then remembered, which makes the service state of the process; it is reset through a
 * registered hook. Most getters create their directories with access for the owner only, whereas
 * the base path is merely computed. Errors of the platform lookup and bad account ids must come
 * out before anything is put on disk.
 */
#include "services/pathservice/local.h"

#include "support/core/fake_platform.h"
#include "support/test_env.h"
#include "utils/exception.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <sys/stat.h>

#include <filesystem>

namespace vellari {
namespace {

namespace fs = std::filesystem;
using boost::asio::experimental::awaitable_operators::operator&&;
using boost::asio::experimental::awaitable_operators::operator||;

// The comma expression registers the reset while static objects are initialised, before any test
// runs; the constant exists only to give that call a place.
const bool kResetRegistered = (test::addSingletonReset([] { localPathService().resetForTests(); }), true);

using test::modeOf;

// Counts files and directories at all depths. Equal counts before and after a call show that it
// added no entry.
std::size_t countEntries(const fs::path& root) {
  std::size_t n = 0;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) ++n;
  return n;
}

class LocalPathServiceTest : public test::AppTest {};

TEST_F(LocalPathServiceTest, PageAssetsDirIsCreatedWithAllParentsPrivately) {
  auto& svc = localPathService();
  std::string dir = test::run([&]() -> Task<std::string> {
    std::string d = co_await svc.getPageAssetsDirPath("u1", "page-1");
    co_return d;
  });
  EXPECT_EQ(dir, appSupport().string() + "/DATA/u1/pages/page-1/assets");
  EXPECT_TRUE(fs::is_directory(dir));
  // Checks each level from DATA down, since a parent with wider access would not be noticed by
  // looking at the last directory alone.
  for (const char* level : {"DATA", "DATA/u1", "DATA/u1/pages", "DATA/u1/pages/page-1",
                            "DATA/u1/pages/page-1/assets"}) {
    EXPECT_EQ(modeOf(appSupport() / level), 0700u) << level;
  }
  // Taken after the first call, so the second one is measured against a complete layout.
  std::size_t before = countEntries(appSupport());
  std::string again = test::run([&]() -> Task<std::string> {
    std::string d = co_await svc.getPageAssetsDirPath("u1", "page-1");
    co_return d;
  });
  EXPECT_EQ(again, dir);
  EXPECT_EQ(countEntries(appSupport()), before);
}

// Asking where an account lives has no effect on disk: not even DATA is there afterwards. Callers
// that want to write need one of the getters that create directories.
TEST_F(LocalPathServiceTest, BasePathIsReturnedWithoutBeingCreated) {
  std::string base = test::run([]() -> Task<std::string> {
    std::string b = co_await localPathService().getBasePath("u9");
    co_return b;
  });
  EXPECT_EQ(base, appSupport().string() + "/DATA/u9");
  EXPECT_FALSE(fs::exists(base));
  EXPECT_FALSE(fs::exists(appSupport() / "DATA"));
}

TEST_F(LocalPathServiceTest, ConcurrentFirstCallersShareOneLookupAndTheDirectoryIsCreatedPrivately) {
  // None of the levels below the support directory of the test exist yet, so the lookup also has
  // to create Library and what follows.
  auto nested = appSupport() / "Library/Application Support/app";
  auto info = std::make_shared<test::FakeSystemInfo>(nested.string());
  platform::current().systemInfo = info;
  auto [a, b] = test::run([]() -> Task<std::tuple<std::string, std::string>> {
    // Both calls start before a result is known, so the second has to wait for the lookup of the
    // first instead of starting its own.
    auto both = co_await (localPathService().getAppDocumentsDirectory() &&
                          localPathService().getAppDocumentsDirectory());
    co_return both;
  });
  std::string c = test::run([]() -> Task<std::string> {
    std::string d = co_await localPathService().getAppDocumentsDirectory();
    co_return d;
  });
  EXPECT_EQ(a, nested.string());
  EXPECT_EQ(b, a);
  EXPECT_EQ(c, a);
  // Three calls, two together and one later, but a single question to the platform.
  EXPECT_EQ(info->appSupportLookups, 1);
  EXPECT_TRUE(fs::is_directory(nested));
  EXPECT_EQ(modeOf(nested), 0700u);
  // The topmost new level is checked too, because parents created on the way must be as private as
  // the final directory.
  EXPECT_EQ(modeOf(appSupport() / "Library"), 0700u);
}

TEST_F(LocalPathServiceTest, AMissingApplicationSupportDirectoryFailsTheGetters) {
  test::fakePlatform().systemInfo->failAppSupport = true;
  EXPECT_THROW(test::run([]() -> Task<void> { co_await localPathService().getAppDocumentsDirectory(); }),
               platform::PlatformError);
  // The failure also passes unchanged through a getter that needs the support directory only
  // indirectly.
  EXPECT_THROW(test::run([]() -> Task<void> { co_await localPathService().getPagesBaseDir("u1"); }),
               platform::PlatformError);
}

TEST_F(LocalPathServiceTest, AccountIdsThatAreNotOneFileNameAreRefused) {
  for (std::string uid : {std::string(), std::string("."), std::string(".."), std::string("../x"),
                          std::string("a/b"), std::string("a\\b")}) {
    try {
      test::run([uid]() -> Task<void> { co_await localPathService().getBasePath(uid); });
      ADD_FAILURE() << "accepted account id " << uid;
    } catch (const AppException& e) {
      EXPECT_EQ(e.code(), "invalid_path_component");
      // The message names the account id as the culprit, unlike the page id in other getters.
      EXPECT_NE(e.errorMessage().find("account id"), std::string::npos);
    }
  }
  // The loop ran seven calls' worth of path rules on bad ids without leaving even the common
  // parent directory behind.
  EXPECT_FALSE(fs::exists(appSupport() / "DATA"));
}

}  // namespace
}  // namespace vellari
