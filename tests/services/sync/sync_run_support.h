// A fixture for the tests of the sync run and the sync state: an account
// "u1" whose channel "c1" is the directory-backed fake target, signed in to
// the fake own web service (which hands out the sync token), and entity
// syncs that stand in for the folder, page and widget syncs by doing what
// they leave behind: the target's and the local snapshots of the current
// collection.
#pragma once

#include "services/sync/core/server/server_test_support.h"
#include "services/sync/sync.h"
#include "support/core/fake_web_service.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vellari::test {

// The fake own web service as the app's configuration names it (the
// configuration file in a temporary assets directory, and the address the
// configuration is fetched from), handing out the tokens "access-1" and
// "refresh-1": what a run needs for its sync token. `signIn` stores those
// tokens for account u1 of the current settings store.
struct OwnServiceFixture {
  explicit OwnServiceFixture(const std::filesystem::path& appSupport, FakeWebServiceOptions options = {});
  ~OwnServiceFixture();
  OwnServiceFixture(const OwnServiceFixture&) = delete;
  OwnServiceFixture& operator=(const OwnServiceFixture&) = delete;
  static void signIn();

  std::unique_ptr<TempDir> assets;
  std::unique_ptr<FakeWebService> service;
};

class SyncRunTest : public SyncServerTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The entity syncs used by every run from now on: the stand-ins, each
  // first calling `beforeStage` with its stage name ("folderSync", ...).
  void useStandInSyncs();
  std::function<Task<void>(const std::string& stage, EntitySyncContext& context)> beforeStage;

  void setPref(const std::string& key, const std::string& value);
  std::optional<std::string> pref(const std::string& key);
  // A folder in the current account's local database.
  void addLocalFolder(const std::string& title);
  // The target's manifest, if any.
  std::optional<SyncManifest> remoteManifest();
  // Requests to the sync token route, as "POST" / "DELETE".
  std::vector<std::string> tokenRequests() const;

  std::unique_ptr<OwnServiceFixture> own;
  FakeWebService* service = nullptr;
};

}  // namespace vellari::test
