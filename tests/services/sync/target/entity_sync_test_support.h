// Two devices of one account against one directory-backed fake target, for
// the tests of the entity syncs: each device has its own application-support
// directory (database, settings, DATA/), and the account with the same secret
// and the same channel on both.
#pragma once

#include "models/folder_model.h"
#include "models/page_model.h"
#include "services/sync/core/server/server_test_support.h"

#include <functional>
#include <string>
#include <vector>

namespace vellari {
struct EntitySyncContext;
}

namespace vellari::test {

class EntitySyncTest : public SyncServerTest {
 protected:
  void SetUp() override;

  // Makes "A" or "B" the device the process is: its database, settings and
  // files. Each test starts on A.
  void useDevice(const std::string& name);
  const std::string& device() const { return device_; }

  // The entity syncs as a run calls them, on the current device, with fresh
  // local and remote sides bound to the account and its target.
  void syncFolders();
  void syncPages();
  void syncWidgets(bool remoteManifestNewer = false);
  // Folders, pages and widgets, then a new manifest on the target.
  void syncAll();
  // Runs `fn` with the sides of one run.
  void withSync(std::function<Task<void>(EntitySyncContext&)> fn);

  // What the web application does.
  PageModel addPage(const std::string& id, Json content, std::optional<std::string> pid = std::nullopt);
  void editPage(const std::string& id, Json content);
  FolderModel addFolder(const std::string& title, std::optional<std::string> pid = std::nullopt);
  // Writes the folder as it is (times included).
  void putFolder(FolderModel folder);
  // Makes the widgets exactly these objects, with their "ctime" and "utime".
  void putWidgets(std::vector<Json> list);
  // A time of the past, one second after the one before.
  std::string nextTime();
  // An attached file of the page with these bytes, and the content member
  // that references it.
  Json addAsset(const std::string& pageId, const std::string& assetId, const std::string& bytes);

  std::vector<PageModel> pages();
  std::vector<FolderModel> folders();
  std::vector<Json> widgets();
  std::optional<PageModel> page(const std::string& id);
  // The local attached file, or nothing.
  std::optional<std::string> localAsset(const std::string& pageId, const std::string& assetId);
  // The target's key of a page's file, of its record.
  std::string remoteAssetKey(const std::string& pageId, const std::string& assetId) const;
  std::string remotePageKey(const std::string& pageId) const;

  // Runs `edit` once, right after the target completed `operation` ("getFile",
  // "updateFileFromFile", ...) on `key`: what a user does while a sync waits.
  void afterOperation(const std::string& operation, const std::string& key, FakeDirStore::Callback edit);

  // Both devices' collections, equal by value (pages without content_snapshot).
  void expectDevicesEqual();

  const std::string uid = "u1";

 private:
  std::string device_;
  int clock_ = 0;
};

}  // namespace vellari::test
