/*
 * Checks the keys under which synced files are stored remotely. They follow the local layout,
 * account by account, below a fixed prefix, and ids pass the same rules as local ones. Unlike the
 * local service, building a key is pure text work and must not touch the disk, which the first
 * test proves by running in an empty working directory.
 */
#include "services/pathservice/remote/remote.h"

#include "support/test_env.h"
#include "utils/exception.h"

#include <filesystem>

namespace vellari {
namespace {

class RemotePathTest : public test::AppTest {};

TEST_F(RemotePathTest, KeysFollowTheLocalLayoutUnderThePrefixAndCreateNothing) {
  // Keys are relative: building them in an empty working directory must
  // leave it empty.
  auto previous = std::filesystem::current_path();
  // The working directory belongs to the whole process, so it is put back at the end. The checks
  // in between are EXPECTs, which do not leave the function early and so let that line run.
  std::filesystem::current_path(appSupport());
  auto keys = test::run([]() -> Task<std::vector<std::string>> {
    auto& r = remotePathService();
    std::vector<std::string> out;
    out.push_back(co_await r.getSyncManifestPath("u"));
    out.push_back(co_await r.getFolderSnapshotPath("u"));
    out.push_back(co_await r.getPageSnapshotPath("u"));
    out.push_back(co_await r.getWidgetSnapshotPath("u"));
    out.push_back(co_await r.getFolderDataPath("u"));
    out.push_back(co_await r.getWidgetDataPath("u"));
    out.push_back(co_await r.getPageDataPath("u", "p"));
    // The directory key comes without a trailing slash, so the caller adds one before the asset
    // name.
    out.push_back(co_await r.getPageAssetsDirPath("u", "p") + "/abc");
    // The ping key is made by a static function that needs no service and is not awaited.
    out.push_back(RemotePathService::getPingPath("u"));
    co_return out;
  });
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "vellari/DATA/u/snapshots/manifest.json", "vellari/DATA/u/snapshots/folder.json",
                      "vellari/DATA/u/snapshots/pages.json", "vellari/DATA/u/snapshots/widget.json",
                      "vellari/DATA/u/folders/folder.json", "vellari/DATA/u/widgets/widget.json",
                      "vellari/DATA/u/pages/p/data.json", "vellari/DATA/u/pages/p/assets/abc",
                      "vellari/DATA/u/ping"}));
  // Had a getter treated its relative key as a local path, a directory named vellari would be
  // here.
  EXPECT_TRUE(std::filesystem::is_empty(appSupport()));
  std::filesystem::current_path(previous);
}

// A key with ".." or an extra slash could land among the data of another account, so such ids are
// refused as account ids and as page ids alike.
TEST_F(RemotePathTest, IdsThatAreNotOneComponentAreRefused) {
  for (const std::string& bad : std::vector<std::string>{"", ".", "..", "a/b", "a\\b", std::string("a\0b", 3)}) {
    EXPECT_THROW(test::run([bad]() -> Task<std::string> { co_return co_await remotePathService().getBasePath(bad); }),
                 AppException)
        << bad;
    // The account "u" is valid here, which leaves the page id as the only reason to refuse.
    EXPECT_THROW(test::run([bad]() -> Task<std::string> {
                   co_return co_await remotePathService().getPageDataPath("u", bad);
                 }),
                 AppException)
        << bad;
  }
}

}  // namespace
}  // namespace vellari
