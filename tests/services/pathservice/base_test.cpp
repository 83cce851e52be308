/*
 * Tests the path rules shared by path services: which ids may become part of a path, how
 * directories are created, and the layout the getters return. A small service rooted in a
 * temporary directory supplies only the base path, so the checks, the names and the directory
 * creation come from the shared base class. A getter call goes through the id check first, then
 * builds the path, then creates the directories, and the tests rely on that order.
 */
#include "services/pathservice/base.h"

#include "support/test_env.h"
#include "utils/exception.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace vellari {
namespace {

namespace fs = std::filesystem;

using test::modeOf;

// A layout rooted in a directory of the test, to exercise the shared getters
// apart from the local roots.
class RootedPathService : public BasePathService {
 public:
  explicit RootedPathService(std::string root) : root_(std::move(root)) {}
  // Joins the account id unchecked and creates nothing. Any refusal seen below therefore comes
  // from the base class, not from here.
  Task<std::string> getBasePath(std::string uid) override { co_return root_ + "/" + uid; }

 private:
  std::string root_;
};

// An id is accepted only if it stands for one entry of a directory: not empty, not "." or "..",
// and free of slash, backslash and NUL.
TEST(PathComponent, AcceptsOnlyOneNonEmptyFileName) {
  struct Case {
    std::string id;
    bool safe;
  };
  // Only the exact names "." and ".." have a meaning in paths, so "..." and ".hidden" pass. The
  // strings with a NUL are given a length, because a plain literal would end at that byte and test
  // a shorter id.
  const Case cases[] = {
      {"localuser", true},         {"p_1700000000-x", true}, {".hidden", true},
      {"...", true},               {"a.b", true},            {"页面", true},
      {"", false},                 {".", false},             {"..", false},
      {"a/b", false},              {"/", false},             {"../u2", false},
      {"a\\b", false},             {std::string("a\0b", 3), false},
      {std::string(1, '\0'), false},
  };
  for (const auto& c : cases) {
    // The yes-or-no check and the throwing one are run on the same ids, so that the two cannot
    // drift apart.
    EXPECT_EQ(isSafePathComponent(c.id), c.safe) << "id: " << c.id;
    if (c.safe) {
      EXPECT_NO_THROW(requireSafePathComponent(c.id, "page id"));
    } else {
      try {
        requireSafePathComponent(c.id, "page id");
        // Reached only if nothing was thrown; without it a missing exception would go unnoticed.
        ADD_FAILURE() << "accepted " << c.id;
      } catch (const AppException& e) {
        EXPECT_EQ(e.code(), "invalid_path_component");
        // The label passed by the caller has to show up in the message, so that a failure says
        // which id was bad.
        EXPECT_NE(e.errorMessage().find("page id is not a valid file name"), std::string::npos)
            << e.errorMessage();
      }
    }
  }
}

TEST(BasePathService, EnsureDirExistsCreatesPrivateLevelsAndLeavesExistingOnesAlone) {
  test::TempDir tmp;
  fs::create_directory(tmp.path() / "open");
  // The mode is set in a separate step because the one given at creation depends on the umask of
  // the process.
  fs::permissions(tmp.path() / "open", fs::perms(0755));
  RootedPathService svc(tmp.str());
  std::string deep = (tmp.path() / "open/a/b/c").string();
  test::run([&]() -> Task<void> {
    co_await svc.ensureDirExists(deep);
    co_await svc.ensureDirExists(deep);  // existing: nothing to do
  });
  EXPECT_TRUE(fs::is_directory(deep));
  // The existing level keeps 0755, while the three new ones below it, a, b and c, get 0700.
  EXPECT_EQ(modeOf(tmp.path() / "open"), 0755u);
  for (const char* level : {"open/a", "open/a/b", "open/a/b/c"}) {
    EXPECT_EQ(modeOf(tmp.path() / level), 0700u) << level;
  }
}

TEST(BasePathService, EnsureDirExistsFailsWhenAFileIsInTheWay) {
  test::TempDir tmp;
  // The temporary stream is closed at the end of the statement, so the file is complete before the
  // directory is asked for.
  std::ofstream(tmp.path() / "file") << "x";
  RootedPathService svc(tmp.str());
  // The error of the file system reaches the caller as it is, not turned into an AppException.
  EXPECT_THROW(test::run([&]() -> Task<void> {
                 co_await svc.ensureDirExists((tmp.path() / "file/sub").string());
               }),
               fs::filesystem_error);
}

TEST(BasePathService, GettersReturnTheLayoutAndCreateEachLevel) {
  test::TempDir tmp;
  RootedPathService svc(tmp.str());
  struct Case {
    // Held as a function so that the getter runs inside the loop and not while the table is being
    // built.
    std::function<Task<std::string>()> get;
    std::string relative;   // the returned path below the root
    std::string createdDir;  // the deepest directory that must exist
  };
  // Most getters outside the snapshots have an account of their own, so a directory left by one
  // case cannot hide that a later getter creates nothing; u5, u6 and u7 for instance start without
  // a pages directory.
  std::vector<Case> cases = {
      {[&] { return svc.getSyncManifestPath("u1"); }, "u1/snapshots/manifest.json", "u1/snapshots"},
      {[&] { return svc.getPageSnapshotPath("u1"); }, "u1/snapshots/pages.json", "u1/snapshots"},
      {[&] { return svc.getPageAssetSnapshotPath("u1"); }, "u1/snapshots/page_assets.json", "u1/snapshots"},
      {[&] { return svc.getFolderSnapshotPath("u1"); }, "u1/snapshots/folder.json", "u1/snapshots"},
      {[&] { return svc.getWidgetSnapshotPath("u1"); }, "u1/snapshots/widget.json", "u1/snapshots"},
      {[&] { return svc.getWidgetDataPath("u2"); }, "u2/widgets/widget.json", "u2/widgets"},
      {[&] { return svc.getFolderDataPath("u3"); }, "u3/folders/folder.json", "u3/folders"},
      {[&] { return svc.getPagesBaseDir("u4"); }, "u4/pages", "u4/pages"},
      {[&] { return svc.getPageDirPath("u5", "p1"); }, "u5/pages/p1", "u5/pages/p1"},
      {[&] { return svc.getPageDataPath("u6", "p2"); }, "u6/pages/p2/data.json", "u6/pages/p2"},
      {[&] { return svc.getPageAssetsDirPath("u7", "p3"); }, "u7/pages/p3/assets", "u7/pages/p3/assets"},
  };
  for (auto& c : cases) {
    std::string path = test::run([&]() -> Task<std::string> {
      std::string p = co_await c.get();
      co_return p;
    });
    EXPECT_EQ(path, tmp.str() + "/" + c.relative);
    EXPECT_TRUE(fs::is_directory(tmp.path() / c.createdDir)) << c.createdDir;
  }
  // Files are never created by the getters, only their directories.
  EXPECT_FALSE(fs::exists(tmp.path() / "u1/snapshots/manifest.json"));
  // The directory for the data file exists by now, so only the file itself is missing.
  EXPECT_FALSE(fs::exists(tmp.path() / "u6/pages/p2/data.json"));
}

TEST(BasePathService, BadIdsFailBeforeAnythingIsCreated) {
  test::TempDir tmp;
  RootedPathService svc(tmp.str());
  // Bad account ids come with a good page id and the other way round. In the second kind the
  // account is fine, yet its directory must not appear before the page id has been checked.
  const std::pair<std::string, std::string> cases[] = {
      {"", "p1"}, {"..", "p1"}, {"u1/../u2", "p1"}, {"u1", ""}, {"u1", ".."}, {"u1", "a\\b"},
      {"u1", std::string("p\0", 2)},
  };
  for (const auto& [uid, pageId] : cases) {
    EXPECT_THROW(test::run([&]() -> Task<void> { co_await svc.getPageAssetsDirPath(uid, pageId); }),
                 AppException)
        << uid << " / " << pageId;
    EXPECT_THROW(test::run([&]() -> Task<void> { co_await svc.getPageDataPath(uid, pageId); }),
                 AppException);
  }
  EXPECT_THROW(test::run([&]() -> Task<void> { co_await svc.getPageSnapshotPath(".."); }),
               AppException);
  // One check at the end covers the whole loop: had a single refused call created even the account
  // directory, the root would not be empty.
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

}  // namespace
}  // namespace vellari
