// Two devices of one account, each with its own application-support
// directory, synchronising whole runs (token, manifests, folders, pages,
// widgets) with one target and the fake own web service. The target is a
// directory-backed double; the main scenarios run once more through the
// WebDAV channel against Apache mod_dav, the S3 channel against s3rver
// (behind the signature-checking proxy) and the Azure Blob channel against
// azurite.
// Every scenario ends with both collections equal by value, the attached
// files equal byte for byte and every file on the target readable with the
// account's secret.
#include "services/sync/sync.h"

#include "apis/config/config.h"
#include "providers/sync_provider/sync_provider.h"
#include "runtime/async.h"
#include "services/database/folder.h"
#include "services/database/database.h"
#include "services/database/page.h"
#include "services/pathservice/local.h"
#include "support/core/fake_platform.h"
#include "services/database/user.h"
#include "services/sync/core/local/local.h"
#include "services/sync/core/server/server.h"
#include "services/sync/target/entity_sync.h"
#include "services/sync/sync_run_support.h"
#include "services/sync/target/entity_sync_test_support.h"
#include "plugins/aliyun_drive/aliyun_drive_channel.h"
#include "plugins/azure_blob/azure_blob_channel.h"
#include "plugins/baidu_pan/baidu_pan_channel.h"
#include "plugins/dropbox/dropbox_channel.h"
#include "plugins/google_drive/google_drive_channel.h"
#include "plugins/onedrive/onedrive_channel.h"
#include "plugins/s3/s3_channels.h"
#include "plugins/webdav/webdav_channel.h"
#include "plugins/common/provider_http.h"
#include "support/drives/fake_aliyun_drive.h"
#include "support/drives/fake_baidu_pan.h"
#include "support/drives/fake_dropbox.h"
#include "support/drives/fake_google_drive.h"
#include "support/drives/fake_microsoft_graph.h"
#include "support/core/fake_web_service.h"
#include "support/loopback_http_server.h"
#include "support/channels/provider_http_faults.h"
#include "support/test_peers.h"
#include "utils/clock.h"
#include "utils/file.h"
#include "utils/shared_perf.h"
#include "utils/utils.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

namespace vellari::test {
namespace {

namespace fs = std::filesystem;

// Timers of the sync state that never fire and a success hold that ends at
// once: the runs here are started by hand.
class ImmediateTimers : public SyncTimerSource {
 public:
  class NoHandle : public Handle {
   public:
    void cancel() override {}
  };
  std::unique_ptr<Handle> schedule(Duration, std::function<void()>) override { return std::make_unique<NoHandle>(); }
  Task<void> sleep(Duration) override { co_return; }
};

// Timers the test fires by hand: `fire` runs every callback scheduled
// within the given time from the start, in time order.
class DrivenTimers : public SyncTimerSource {
 public:
  class DrivenHandle : public Handle {
   public:
    explicit DrivenHandle(std::shared_ptr<bool> cancelled) : cancelled_(std::move(cancelled)) {}
    void cancel() override { *cancelled_ = true; }

   private:
    std::shared_ptr<bool> cancelled_;
  };
  std::unique_ptr<Handle> schedule(Duration delay, std::function<void()> fn) override {
    auto cancelled = std::make_shared<bool>(false);
    entries_.push_back({now_ + delay, std::move(fn), cancelled});
    return std::make_unique<DrivenHandle>(cancelled);
  }
  Task<void> sleep(Duration) override { co_return; }
  void advance(Duration by) {
    now_ += by;
    while (true) {
      auto due = std::find_if(entries_.begin(), entries_.end(),
                              [&](const Entry& e) { return !*e.cancelled && e.due <= now_; });
      if (due == entries_.end()) break;
      auto fn = std::move(due->fn);
      entries_.erase(due);
      fn();
    }
  }

 private:
  struct Entry {
    Duration due;
    std::function<void()> fn;
    std::shared_ptr<bool> cancelled;
  };
  Duration now_{0};
  std::vector<Entry> entries_;
};

class TwoDeviceSyncTest : public EntitySyncTest {
 protected:
  void SetUp() override {
    EntitySyncTest::SetUp();
    own = std::make_unique<OwnServiceFixture>(appSupport());
    service = own->service.get();
    for (const char* name : {"B", "A"}) {
      useDevice(name);
      OwnServiceFixture::signIn();
    }
  }
  void TearDown() override {
    service = nullptr;
    own.reset();
    EntitySyncTest::TearDown();
  }

  // One whole run on `name`; the device stays the current one.
  SyncManifest runOn(const std::string& name) {
    useDevice(name);
    std::optional<SyncManifest> out = run([]() -> Task<std::optional<SyncManifest>> {
      SyncService service;
      SyncManifest manifest = co_await service.sync();
      co_return manifest;
    });
    return *out;
  }
  // A run on `name` as the web application starts it; the state it leaves.
  SyncProviderState syncStateOfRunOn(const std::string& name) {
    useDevice(name);
    auto notifier = std::make_shared<SyncStateNotifier>(std::make_shared<ImmediateTimers>());
    run([notifier]() -> Task<void> { co_await notifier->runSync(std::nullopt, false); });
    return notifier->state();
  }
  AppException failedRunOn(const std::string& name) {
    useDevice(name);
    return appErrorOf([]() -> Task<void> {
      SyncService service;
      co_await service.sync();
    });
  }
  // A, B, A: what both devices hold afterwards is everything.
  void settle() {
    runOn("A");
    runOn("B");
    runOn("A");
  }

  // The files every page of the current device references, read locally.
  std::map<std::string, std::optional<std::string>> localFiles() {
    std::map<std::string, std::optional<std::string>> out;
    for (const PageModel& p : pages()) {
      for (const PageAssetModel& asset : p.extractAssetsFromContent()) {
        out[p.id + "/" + asset.id] = localAsset(p.id, asset.id);
      }
    }
    return out;
  }

  // Both devices equal by value and by file bytes, and every file on the
  // target opens with the account's secret.
  void expectConverged(const std::set<std::string>& lostFiles = {}) {
    expectDevicesEqual();
    std::string back = device();
    useDevice("A");
    auto a = localFiles();
    useDevice("B");
    auto b = localFiles();
    // Sizes only in the message: the files run to megabytes.
    auto sizes = [](const std::map<std::string, std::optional<std::string>>& files) {
      std::string out;
      for (const auto& [key, bytes] : files) {
        out += key + "=" + (bytes ? std::to_string(bytes->size()) : std::string("none")) + " ";
      }
      return out;
    };
    EXPECT_TRUE(a == b) << "attached files differ: A " << sizes(a) << "B " << sizes(b);
    for (const auto& [key, bytes] : a) {
      if (!lostFiles.count(key)) EXPECT_TRUE(bytes) << "missing local file " << key;
    }
    expectTargetReadable();
    useDevice(back);
  }

  // Every key the target holds, sorted: the double's files unless a target
  // of a peer lists its own.
  std::vector<std::string> targetKeys() {
    if (listTarget) return listTarget();
    return store->keys();
  }
  bool targetHas(const std::string& key) {
    auto keys = targetKeys();
    return std::find(keys.begin(), keys.end(), key) != keys.end();
  }

  void expectTargetReadable() {
    const std::string base = "vellari/DATA/" + uid + "/";
    for (const std::string& key : targetKeys()) {
      ASSERT_EQ(key.rfind(base, 0), 0u) << key;
      std::string rest = key.substr(base.size());
      bool ok = run([rest]() -> Task<bool> {
        SyncServerService remote;
        if (rest == "snapshots/manifest.json") {
          auto manifest = co_await remote.getSyncManifest();
          co_return manifest.has_value();
        }
        if (rest == "snapshots/folder.json") {
          auto s = co_await remote.readFolderSnapshot();
          co_return s.has_value();
        }
        if (rest == "snapshots/pages.json") {
          auto s = co_await remote.readPageSnapshot();
          co_return s.has_value();
        }
        if (rest == "snapshots/widget.json") {
          auto s = co_await remote.readWidgetSnapshot();
          co_return s.has_value();
        }
        if (rest == "folders/folder.json") {
          co_await remote.getFolderData();
          co_return true;
        }
        if (rest == "widgets/widget.json") {
          co_await remote.getWidgetData();
          co_return true;
        }
        const std::string pagesDir = "pages/";
        if (rest.rfind(pagesDir, 0) == 0) {
          std::string inner = rest.substr(pagesDir.size());
          auto slash = inner.find('/');
          if (slash == std::string::npos) co_return false;
          std::string pageId = inner.substr(0, slash);
          std::string tail = inner.substr(slash + 1);
          if (tail == "data.json") {
            auto data = co_await remote.getPageData(pageId);
            co_return data.has_value();
          }
          const std::string assetsDir = "assets/";
          if (tail.rfind(assetsDir, 0) == 0) {
            auto bytes = co_await remote.getPageAsset(pageId, tail.substr(assetsDir.size()));
            co_return bytes.has_value();
          }
        }
        co_return false;
      });
      EXPECT_TRUE(ok) << "unreadable or unknown file on the target: " << key;
    }
  }

  // Requests to the sync token route, as "POST" / "DELETE".
  std::vector<std::string> tokenRequests() const {
    std::vector<std::string> out;
    for (const auto& r : service->requests())
      if (r.path() == "/api/sync/token") out.push_back(r.method);
    return out;
  }
  std::string key(const std::string& rest) const { return "vellari/DATA/" + uid + "/" + rest; }

  std::unique_ptr<OwnServiceFixture> own;
  FakeWebService* service = nullptr;
  std::function<std::vector<std::string>()> listTarget;
};

// The scenarios that run on every target: "dir" (the double), and through
// the real channels against the peers of tests/peers, each test in a folder,
// bucket or container of its own: "apache_webdav" (the WebDAV channel against
// Apache mod_dav), "s3rver" (the S3 channel against s3rver behind the proxy
// that checks every signature) and "azurite" (the Azure Blob channel against
// azurite, which checks the Shared Key itself). Against a peer the tests only
// look at what the server keeps; nothing is injected.
class TwoDeviceSyncTargets : public TwoDeviceSyncTest, public ::testing::WithParamInterface<std::string> {
 protected:
  void SetUp() override {
    TwoDeviceSyncTest::SetUp();
    if (GetParam() == "apache_webdav") useApache();
    if (GetParam() == "s3rver") useS3rver();
    if (GetParam() == "azurite") useAzurite();
  }

  void TearDown() override {
    listTarget = nullptr;
    TwoDeviceSyncTest::TearDown();
  }

 private:
  void useApache() {
    VELLARI_REQUIRE_PEER(env, "apache");
    const std::string base = uniqueBucketName();
    const Json config = {{"endpoint", env["VELLARI_APACHE_DAV_URL"]},
                         {"username", env["VELLARI_APACHE_DAV_USER"]},
                         {"password", env["VELLARI_APACHE_DAV_PASSWORD"]},
                         {"baseDir", base}};
    auto provider = std::make_shared<const PathCloudDriveProvider>(webDavProvider());
    registration.reset();
    registration = std::make_unique<ScopedChannelBuilder>(
        std::string(kFakeDirOrigin), [config, provider](const ChannelBuildArgs& args) -> std::shared_ptr<BaseChannel> {
          return std::make_shared<PathCloudDriveChannel>(config, args.origin, args.accountId, provider);
        });
    const fs::path root = env["VELLARI_APACHE_DAV_ROOT"];
    store = std::make_shared<FakeDirStore>(root / base);
    // The double makes its folder; the server (which may run as another
    // user) must own it to write there.
    struct stat served {};
    ASSERT_EQ(::stat(root.c_str(), &served), 0);
    ASSERT_EQ(::chown((root / base).c_str(), served.st_uid, served.st_gid), 0);
    fs::permissions(root / base, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
  }

  void useS3rver() {
    VELLARI_REQUIRE_PEER(env, "s3");
    const Json config = {{"endpoint", env["VELLARI_S3_ENDPOINT"]},
                         {"bucket", uniqueBucketName()},
                         {"region", env["VELLARI_S3_REGION"]},
                         {"accessKeyId", env["VELLARI_S3_ACCESS_KEY_ID"]},
                         {"accessKeySecret", env["VELLARI_S3_SECRET_ACCESS_KEY"]},
                         {"usePathStyle", true}};
    useObjectStore(config, std::make_shared<const ObjectStoreProvider>(amazonS3Provider()), {});
  }

  void useAzurite() {
    VELLARI_REQUIRE_PEER(env, "azurite");
    const Json config = {{"endpoint", env["VELLARI_AZURITE_ENDPOINT"]},
                         {"accountName", env["VELLARI_AZURITE_ACCOUNT"]},
                         {"accountKey", env["VELLARI_AZURITE_KEY"]},
                         {"container", uniqueBucketName()}};
    useObjectStore(config, std::make_shared<const ObjectStoreProvider>(azureBlobProvider()),
                   {{"restype", "container"}});
  }

  // Creates the bucket or container (a PUT of the empty key with `createQuery`)
  // and makes the account's channel the provider's channel on `config`; the
  // target's keys are listed through the provider's own client.
  void useObjectStore(Json config, std::shared_ptr<const ObjectStoreProvider> provider, QueryParameters createQuery) {
    run([&]() -> Task<void> {
      auto client = provider->makeClient(config, *provider);
      auto* base = dynamic_cast<ObjectStoreClientBase*>(client.get());
      if (!base) throw std::logic_error("the provider's client signs no requests of its own");
      ObjectRequest create;
      create.method = "PUT";
      create.query = std::move(createQuery);
      co_await base->request(std::move(create));
    });
    registration.reset();
    registration = std::make_unique<ScopedChannelBuilder>(
        std::string(kFakeDirOrigin), [config, provider](const ChannelBuildArgs& args) -> std::shared_ptr<BaseChannel> {
          return std::make_shared<ObjectStoreChannel>(config, args.origin, args.accountId, provider);
        });
    listTarget = [config, provider]() {
      std::vector<std::string> keys = run([&]() -> Task<std::vector<std::string>> {
        auto client = provider->makeClient(config, *provider);
        std::vector<ListedObject> listed = co_await client->listDir("");
        std::vector<std::string> out;
        for (const ListedObject& object : listed) out.push_back(object.key);
        co_return out;
      });
      std::sort(keys.begin(), keys.end());
      return keys;
    };
  }
};

INSTANTIATE_TEST_SUITE_P(Targets, TwoDeviceSyncTargets,
                         ::testing::Values("dir", "apache_webdav", "s3rver", "azurite"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

TEST_P(TwoDeviceSyncTargets, AFirstSyncFillsAnEmptyTargetAndASecondDeviceJoins) {
  const std::string mib(1024 * 1024, 'm');
  std::string three(3 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < three.size(); ++i) three[i] = static_cast<char>(i * 7 + i / 4096);
  FolderModel folder = addFolder("Notes");
  Json content = Json{{"blocks", Json::array({addAsset("p1", "zero", ""), addAsset("p1", "one", mib),
                                              addAsset("p1", "three", three)})}};
  addPage("p1", content, folder.id);
  addPage("p2", Json{{"t", "second"}});
  putWidgets({Json{{"id", "w1"}, {"kind", "clock"}, {"ctime", nextTime()}, {"utime", "2026-01-01 00:00:10"}}});

  SyncManifest first = runOn("A");
  EXPECT_TRUE(targetHas(remoteAssetKey("p1", "three")));
  SyncManifest joined = runOn("B");
  EXPECT_EQ(joined, first);  // joining changes nothing on the target
  ASSERT_TRUE(page("p1"));
  EXPECT_TRUE(localAsset("p1", "three") == three);
  EXPECT_EQ(localAsset("p1", "zero"), "");
  runOn("A");
  expectConverged();
}

TEST_P(TwoDeviceSyncTargets, EditsOfDifferentFieldsBothSurvive) {
  addPage("p", Json{{"title", "t0"}, {"body", "b0"}});
  settle();
  useDevice("A");
  editPage("p", Json{{"title", "tA"}, {"body", "b0"}});
  useDevice("B");
  editPage("p", Json{{"title", "t0"}, {"body", "bB"}});
  runOn("A");
  runOn("B");
  runOn("A");
  ASSERT_TRUE(page("p"));
  EXPECT_EQ(page("p")->content, (Json{{"title", "tA"}, {"body", "bB"}}));
  expectConverged();
}

TEST_P(TwoDeviceSyncTargets, EditsOfOneFieldEndWithTheNewerOnBoth) {
  addPage("p", Json{{"title", "t0"}});
  settle();
  useDevice("A");
  editPage("p", Json{{"title", "older"}});
  useDevice("B");
  editPage("p", Json{{"title", "newer"}});
  runOn("A");
  runOn("B");
  runOn("A");
  ASSERT_TRUE(page("p"));
  EXPECT_EQ(page("p")->content, (Json{{"title", "newer"}}));
  expectConverged();
}

// One device inserts a paragraph at the front while the other edits one
// further back: the positions of the two sides name different paragraphs, so
// the document comes whole from the newer side, never as paragraphs mixed
// from both.
TEST_P(TwoDeviceSyncTargets, AnInsertionAtTheFrontAgainstAnEditFurtherBackMakesNoHybridNode) {
  auto paragraph = [](const std::string& id, const std::string& text) {
    return Json{{"type", "paragraph"},
                {"attrs", {{"id", id}}},
                {"content", Json::array({Json{{"type", "text"}, {"text", text}}})}};
  };
  auto doc = [](Json nodes) { return Json{{"type", "doc"}, {"content", std::move(nodes)}}; };
  const Json base = doc(Json::array({paragraph("n1", "one"), paragraph("n2", "two"), paragraph("n3", "three")}));
  const Json inserted = doc(Json::array({paragraph("n0", "zero"), paragraph("n1", "one"), paragraph("n2", "two"),
                                         paragraph("n3", "three")}));
  const Json editedBack =
      doc(Json::array({paragraph("n1", "one"), paragraph("n2", "two"), paragraph("n3", "three, edited")}));
  struct Case {
    const char* name;
    const char* lastEditor;  // the device whose edit is the newer one
  };
  for (const Case& c : {Case{"the back edit is newer", "B"}, Case{"the front insertion is newer", "A"}}) {
    SCOPED_TRACE(c.name);
    const std::string id = std::string("doc-") + c.lastEditor;
    addPage(id, base);
    settle();
    const bool insertionLast = std::string(c.lastEditor) == "A";
    useDevice(insertionLast ? "B" : "A");
    editPage(id, insertionLast ? editedBack : inserted);
    useDevice(insertionLast ? "A" : "B");
    editPage(id, insertionLast ? inserted : editedBack);
    runOn("A");
    runOn("B");
    runOn("A");
    ASSERT_TRUE(page(id));
    const Json merged = page(id)->content;
    EXPECT_EQ(merged, insertionLast ? inserted : editedBack) << merged.dump();
    // Every paragraph is one that a side wrote, whole.
    std::set<std::string> written;
    for (const Json& side : {inserted, editedBack})
      for (const Json& node : side["content"]) written.insert(node.dump());
    for (const Json& node : merged["content"]) EXPECT_TRUE(written.count(node.dump())) << "hybrid " << node.dump();
    expectConverged();
  }
}

TEST_P(TwoDeviceSyncTargets, AnEditedPageOutlivesItsDeletionWithItsFiles) {
  Json content = Json{{"img", addAsset("p", "pic", "bytes-of-pic")}};
  addPage("p", content);
  addPage("q", Json{{"t", 1}});
  settle();
  useDevice("A");
  run([]() -> Task<void> { co_await deletePageDB("p"); });
  useDevice("B");
  Json edited = Json{{"img", content["img"]}, {"t", "edited"}};
  editPage("p", edited);
  runOn("A");
  runOn("B");
  runOn("A");
  ASSERT_TRUE(page("p"));
  EXPECT_EQ(page("p")->content, edited);
  EXPECT_EQ(localAsset("p", "pic"), "bytes-of-pic");
  expectConverged();
}

TEST_P(TwoDeviceSyncTargets, AFolderDeletedOnOneDeviceKeepsThePageEditedOnTheOther) {
  FolderModel folder = addFolder("F");
  addPage("edited", Json{{"t", 1}}, folder.id);
  addPage("untouched", Json{{"t", 1}}, folder.id);
  settle();
  useDevice("A");
  std::string id = folder.id;
  run([id]() -> Task<void> { co_await deleteFolderDB(id); });
  useDevice("B");
  editPage("edited", Json{{"t", 2}});
  runOn("A");
  runOn("B");
  runOn("A");
  EXPECT_TRUE(folders().empty());
  EXPECT_FALSE(page("untouched"));
  ASSERT_TRUE(page("edited"));
  EXPECT_EQ(page("edited")->content, (Json{{"t", 2}}));
  EXPECT_EQ(page("edited")->pid, std::nullopt);
  expectConverged();
}

TEST_P(TwoDeviceSyncTargets, AWidgetCreatedWhileTheOtherDeviceSyncsFirstSurvives) {
  putWidgets({Json{{"id", "w1"}, {"v", 1}, {"ctime", nextTime()}, {"utime", nextTime()}}});
  settle();
  useDevice("A");
  putWidgets({Json{{"id", "w1"}, {"v", 1}, {"ctime", "2026-01-01 00:00:01"}, {"utime", "2026-01-01 00:00:02"}},
              Json{{"id", "w2"}, {"v", "new on A"}, {"ctime", nextTime()}, {"utime", nextTime()}}});
  useDevice("B");
  addPage("fromB", Json{{"t", 1}});
  runOn("B");
  runOn("A");
  runOn("B");
  auto list = widgets();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1]["id"], "w2");
  expectConverged();
}

// Faults sit below the provider HTTP clients, so these run through a real
// channel against its peer.
bool throughProviderHttp(const std::string& target) { return target == "apache_webdav" || target == "s3rver"; }

// A link that fails one request in twenty (503, 429, a dropped connection, a
// body that breaks off): the runs complete, since what is safe to repeat is
// tried again, and nothing made on either device is lost.
TEST_P(TwoDeviceSyncTargets, RunsCompleteOnALinkThatFailsOneRequestInTwenty) {
  if (!throughProviderHttp(GetParam())) GTEST_SKIP() << "no provider HTTP client below this target";
  ProviderHttpFaults faults;
  faults.failRandomly(20, 29);
  std::map<std::string, Json> expected;
  std::vector<std::string> failures;
  int completed = 0;
  for (int i = 0; i < 20; ++i) {
    const std::string device = i % 2 ? "B" : "A";
    useDevice(device);
    const std::string id = "p" + std::to_string(i);
    expected[id] = Json{{"n", i}, {"img", addAsset(id, "f", std::string(3000 + i * 100, static_cast<char>('a' + i)))}};
    addPage(id, expected[id]);
    if (i >= 2) {
      // The page this device made two runs ago.
      const std::string older = "p" + std::to_string(i - 2);
      expected[older]["edited"] = i;
      editPage(older, expected[older]);
    }
    try {
      runOn(device);
      ++completed;
    } catch (const AppException& e) {
      failures.push_back(e.code() + " " + (e.data() ? e.data()->dump() : std::string()));
    }
  }
  std::string failed;
  for (const auto& f : failures) failed += f + "\n";
  EXPECT_GE(completed, 19) << failed;
  EXPECT_GE(faults.randomFaults(), 5u) << "the link hardly failed";
  faults.failRandomly(0, 0);
  settle();
  runOn("B");
  for (const std::string device : {"A", "B"}) {
    useDevice(device);
    for (const auto& [id, content] : expected) {
      ASSERT_TRUE(page(id)) << device << " lost " << id;
      EXPECT_EQ(page(id)->content, content) << device << " " << id;
    }
  }
  expectConverged();
}

// A target that stops answering in the middle of the page push ends the run
// with a time-out, shown with its stage; the next run proceeds and
// completes, and nothing is lost.
TEST_P(TwoDeviceSyncTargets, ARunThatTimesOutInThePagePushIsFollowedByOneThatCompletes) {
  if (!throughProviderHttp(GetParam())) GTEST_SKIP() << "no provider HTTP client below this target";
  for (int i = 0; i < 6; ++i) {
    const std::string id = "p" + std::to_string(i);
    addPage(id, Json{{"n", i}, {"img", addAsset(id, "f", std::string(2000, static_cast<char>('k' + i)))}});
  }
  auto never = std::make_shared<LoopbackGate>();
  LoopbackHttpServer silent([never](const LoopbackRequest&) {
    LoopbackResponse reply = LoopbackResponse::text("never");
    reply.holdUntil = never;
    return reply;
  });
  const ProviderHttpSettings usual = providerHttpSettings();
  ProviderHttpSettings settings = usual;
  settings.idleTimeout = std::chrono::milliseconds(300);
  settings.retries = 1;
  setProviderHttpSettings(settings);
  ProviderHttpFaults faults;
  auto pagePuts = std::make_shared<int>(0);
  faults.rerouteWhen(
      [pagePuts](const std::string& request) {
        if (request.rfind("PUT ", 0) == 0 && request.find("/pages/") != std::string::npos) ++*pagePuts;
        return *pagePuts >= 3;
      },
      silent.origin());
  useDevice("A");
  auto timers = std::make_shared<DrivenTimers>();
  auto notifier = std::make_shared<SyncStateNotifier>(timers);
  run([notifier]() -> Task<void> { co_await notifier->runSync(std::nullopt, false); });
  EXPECT_EQ(notifier->state().status, SyncStatus::failed);
  EXPECT_NE(notifier->state().errorMessage.value_or("").find("pageSync"), std::string::npos)
      << notifier->state().errorMessage.value_or("");
  EXPECT_GE(*pagePuts, 3);

  // The timed check finds no manifest on the target and runs; then a queued
  // run goes as well (with the usual limits: the peer itself may be slow).
  faults.rerouteTo("");
  setProviderHttpSettings(usual);
  run([notifier]() -> Task<void> { co_await notifier->checkRemoteUpdate("timer"); });
  EXPECT_NE(notifier->state().status, SyncStatus::failed) << notifier->state().errorMessage.value_or("");
  EXPECT_TRUE(notifier->state().lastSyncTime);
  editPage("p0", Json{{"n", "edited"}});
  const std::size_t before = tokenRequests().size();
  run([notifier]() -> Task<void> { co_await notifier->runSyncQueue(1); });
  run([this, timers, before]() -> Task<void> {
    timers->advance(std::chrono::seconds(1));
    std::function<bool()> bothAsked = [&] { return tokenRequests().size() >= before + 2; };
    co_await waitUntil(bothAsked);
  });
  EXPECT_NE(notifier->state().status, SyncStatus::failed) << notifier->state().errorMessage.value_or("");
  runOn("B");
  runOn("A");
  useDevice("B");
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(page("p" + std::to_string(i))) << i;
  EXPECT_EQ(page("p0")->content, (Json{{"n", "edited"}}));
  expectConverged();
}

// A run that finds both sides as the last run left them changes nothing on
// the target: no file is written or deleted. A change on either side still
// goes out with the next run of its device and is pulled by the other,
// whose run writes nothing either.
TEST_F(TwoDeviceSyncTest, RunsOverAnUnchangedCollectionWriteNothing) {
  FolderModel folder = addFolder("Notes");
  addPage("p1", Json{{"blocks", Json::array({addAsset("p1", "f", "file bytes")})}}, folder.id);
  addPage("p2", Json{{"t", "x"}});
  putWidgets({Json{{"id", "w1"}, {"kind", "clock"}, {"ctime", nextTime()}, {"utime", nextTime()}}});
  auto writesOfRunOn = [this](const std::string& name) {
    std::size_t before = store->log().size();
    runOn(name);
    std::vector<std::string> writes;
    for (std::size_t i = before; i < store->log().size(); ++i) {
      const std::string& op = store->log()[i];
      if (op.rfind("getFile ", 0) != 0) writes.push_back(op);
    }
    return writes;
  };
  const std::vector<std::string> none;
  ASSERT_FALSE(writesOfRunOn("A").empty());
  EXPECT_EQ(writesOfRunOn("A"), none) << "second run of the device that filled the target";
  EXPECT_EQ(writesOfRunOn("B"), none) << "a device joining";
  EXPECT_EQ(writesOfRunOn("B"), none);
  EXPECT_EQ(writesOfRunOn("A"), none);

  struct Change {
    const char* what;
    const char* device;
    std::function<void()> make;
    std::string written;  // a file the device's run must write
  };
  const std::vector<Change> changes = {
      {"a page edited", "B", [&] { editPage("p2", Json{{"t", "from B"}}); }, remotePageKey("p2")},
      {"a page added", "A", [&] { addPage("p3", Json{{"t", "new"}}); }, remotePageKey("p3")},
      {"a folder renamed", "A",
       [&] {
         FolderModel renamed = folders().at(0);
         renamed.title = "Renamed";
         renamed.utime = nextTime();
         putFolder(renamed);
       },
       key("folders/folder.json")},
      {"a widget changed", "B",
       [&] {
         putWidgets({Json{{"id", "w1"}, {"kind", "calendar"}, {"ctime", nextTime()}, {"utime", nextTime()}}});
       },
       key("widgets/widget.json")},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.what);
    const std::string here = change.device;
    const std::string there = here == "A" ? "B" : "A";
    useDevice(here);
    change.make();
    std::vector<std::string> writes = writesOfRunOn(here);
    EXPECT_TRUE(std::count(writes.begin(), writes.end(), "updateFile " + change.written)) << change.written;
    EXPECT_EQ(writesOfRunOn(there), none) << "pulling";
    EXPECT_EQ(writesOfRunOn(here), none);
    EXPECT_EQ(writesOfRunOn(there), none);
    expectConverged();
  }
  useDevice("A");
  EXPECT_EQ(page("p2")->content, (Json{{"t", "from B"}}));
  EXPECT_EQ(widgets().at(0)["kind"], "calendar");
  EXPECT_EQ(folders().at(0).title, "Renamed");
}

// The local base a run leaves speaks for the pages as the run left them:
// a device that pulls pages lists their files (the rows as written, not as
// they were before the run), a run that finds nothing to do leaves the same
// bytes, and an edit between runs is taken up by the next one.
TEST_F(TwoDeviceSyncTest, TheLocalBaseListsThePagesAsTheRunLeftThem) {
  addPage("p1", Json{{"blocks", Json::array({addAsset("p1", "f", "file bytes")})}});
  addPage("p2", Json{{"t", "x"}});
  runOn("A");
  auto baseFiles = [this]() {
    std::string u = uid;
    return run([u]() -> Task<std::pair<std::string, std::string>> {
      std::string assets = co_await localPathService().getPageAssetSnapshotPath(u);
      std::string pages = co_await localPathService().getPageSnapshotPath(u);
      co_return std::make_pair(readFileIfExists(assets).value_or("none"), readFileIfExists(pages).value_or("none"));
    });
  };
  auto listed = [](const std::string& text) {
    std::set<std::string> ids;
    const Json snapshot = Json::parse(text);
    for (const auto& item : snapshot.at("snapshots")) ids.insert(item.at("id").get<std::string>());
    return ids;
  };
  const std::set<std::string> both{"p1", "p2"};
  runOn("B");
  auto [pulledAssets, pulledPages] = baseFiles();
  EXPECT_EQ(pulledAssets, R"({"p1":["f"]})");
  EXPECT_EQ(listed(pulledPages), both) << pulledPages;
  runOn("B");
  EXPECT_EQ(baseFiles(), std::make_pair(pulledAssets, pulledPages));

  useDevice("A");
  auto [filledAssets, filledPages] = baseFiles();
  EXPECT_EQ(filledAssets, pulledAssets);
  runOn("A");
  EXPECT_EQ(baseFiles(), std::make_pair(filledAssets, filledPages));
  editPage("p2", Json{{"blocks", Json::array({addAsset("p2", "g", "more bytes")})}});
  runOn("A");
  EXPECT_EQ(baseFiles().first, R"({"p1":["f"],"p2":["g"]})");
  runOn("B");
  EXPECT_EQ(baseFiles().first, R"({"p1":["f"],"p2":["g"]})");
  EXPECT_EQ(localAsset("p2", "g"), "more bytes");
  expectConverged();
}

// Thousands of pages, hundreds of folders and widgets, each changed in one
// of the ways a sync must resolve, on one device, the other or both, the
// groups interleaved through the collections: every item ends as the
// resolution rules say, on both devices. An item lost or taken for another
// in a lookup by id shows here.
TEST_F(TwoDeviceSyncTest, ThousandsOfItemsChangedOnBothSidesEndAsTheRulesSay) {
  constexpr int kPages = 1000;
  constexpr int kFolders = 160;
  constexpr int kWidgets = 160;
  auto pageIdOf = [](int i) { return "page-" + std::to_string(i); };
  auto widget = [](int i, const std::string& v, const std::string& utime) {
    return Json{{"id", "w-" + std::to_string(i)}, {"v", v}, {"ctime", "2026-01-01 00:00:01"}, {"utime", utime}};
  };
  // Pages by group (i % 10): 0 deleted on A; 1 deleted on A, edited on B;
  // 2 retitled on A; 3 retitled on A, deleted on B; 4 retitled on A, body
  // edited on B; 5 deleted on both; 6 retitled on B; 7 untouched; 8 its
  // file replaced on A; 9 untouched, with a file.
  for (int i = 0; i < kPages; ++i) {
    const std::string id = pageIdOf(i);
    Json content = Json{{"title", "t" + std::to_string(i)}, {"body", "b" + std::to_string(i)}};
    if (i % 10 >= 8) content["img"] = addAsset(id, "old", "old file of " + id);
    addPage(id, content);
  }
  std::vector<FolderModel> startFolders;
  for (int i = 0; i < kFolders; ++i) startFolders.push_back(addFolder("F" + std::to_string(i)));
  std::vector<Json> startWidgets;
  for (int i = 0; i < kWidgets; ++i) startWidgets.push_back(widget(i, "1", "2026-01-01 00:00:02"));
  putWidgets(startWidgets);
  settle();

  useDevice("A");
  std::vector<std::string> deletedOnA;
  for (int i = 0; i < kPages; ++i) {
    const std::string id = pageIdOf(i);
    const int g = i % 10;
    if (g == 0 || g == 1 || g == 5) deletedOnA.push_back(id);
    if (g == 2 || g == 3 || g == 4) editPage(id, Json{{"title", "A" + std::to_string(i)}, {"body", "b" + std::to_string(i)}});
    if (g == 8) {
      Json content = page(id)->content;
      content["img"] = addAsset(id, "new", "new file of " + id);
      editPage(id, content);
    }
  }
  // Folders by i % 4: 0 deleted on A; 1 renamed on B; 2 deleted on A,
  // renamed on B; 3 untouched. Widgets by i % 3: 0 deleted on A; 1 edited
  // on B; 2 untouched.
  std::vector<std::string> foldersDeletedOnA;
  for (int i = 0; i < kFolders; ++i) {
    if (i % 4 == 0 || i % 4 == 2) foldersDeletedOnA.push_back(startFolders[i].id);
  }
  run([deletedOnA, foldersDeletedOnA]() -> Task<void> {
    for (const std::string& id : deletedOnA) co_await deletePageDB(id);
    for (const std::string& id : foldersDeletedOnA) co_await deleteFolderDB(id);
  });
  std::vector<Json> widgetsOnA;
  for (int i = 0; i < kWidgets; ++i) {
    if (i % 3 != 0) widgetsOnA.push_back(startWidgets[i]);
  }
  putWidgets(widgetsOnA);
  for (int i = 0; i < 100; ++i) addPage("a-new-" + std::to_string(i), Json{{"title", "from A"}});

  useDevice("B");
  std::vector<std::string> deletedOnB;
  for (int i = 0; i < kPages; ++i) {
    const std::string id = pageIdOf(i);
    const int g = i % 10;
    if (g == 3 || g == 5) deletedOnB.push_back(id);
    if (g == 1 || g == 4) editPage(id, Json{{"title", "t" + std::to_string(i)}, {"body", "B" + std::to_string(i)}});
    if (g == 6) editPage(id, Json{{"title", "B" + std::to_string(i)}, {"body", "b" + std::to_string(i)}});
  }
  run([deletedOnB]() -> Task<void> {
    for (const std::string& id : deletedOnB) co_await deletePageDB(id);
  });
  for (int i = 0; i < kFolders; ++i) {
    if (i % 4 != 1 && i % 4 != 2) continue;
    FolderModel renamed = startFolders[i];
    renamed.title = "B" + std::to_string(i);
    renamed.utime = nextTime();
    putFolder(renamed);
  }
  std::vector<Json> widgetsOnB = startWidgets;
  for (int i = 0; i < kWidgets; ++i) {
    if (i % 3 == 1) widgetsOnB[i] = widget(i, "B", "2026-01-02 00:00:00");
  }
  putWidgets(widgetsOnB);
  for (int i = 0; i < 100; ++i) addPage("b-new-" + std::to_string(i), Json{{"title", "from B"}});

  settle();
  expectConverged();

  std::map<std::string, Json> expectedPages;
  for (int i = 0; i < kPages; ++i) {
    const std::string n = std::to_string(i);
    const int g = i % 10;
    if (g == 0 || g == 5) continue;
    Json content = Json{{"title", "t" + n}, {"body", "b" + n}};
    if (g == 1) content["body"] = "B" + n;
    if (g == 2 || g == 3) content["title"] = "A" + n;
    if (g == 4) content = Json{{"title", "A" + n}, {"body", "B" + n}};
    if (g == 6) content["title"] = "B" + n;
    if (g == 8) content["img"] = Json{{"type", "image"}, {"url", pageLocalFileUrl(pageIdOf(i), "new")}};
    if (g == 9) content["img"] = Json{{"type", "image"}, {"url", pageLocalFileUrl(pageIdOf(i), "old")}};
    expectedPages[pageIdOf(i)] = content;
  }
  for (int i = 0; i < 100; ++i) {
    expectedPages["a-new-" + std::to_string(i)] = Json{{"title", "from A"}};
    expectedPages["b-new-" + std::to_string(i)] = Json{{"title", "from B"}};
  }
  std::map<std::string, std::string> expectedFolders;
  for (int i = 0; i < kFolders; ++i) {
    if (i % 4 == 0) continue;
    expectedFolders[startFolders[i].id] = (i % 4 == 3 ? "F" : "B") + std::to_string(i);
  }
  std::map<std::string, std::string> expectedWidgets;
  for (int i = 0; i < kWidgets; ++i) {
    if (i % 3 != 0) expectedWidgets["w-" + std::to_string(i)] = i % 3 == 1 ? "B" : "1";
  }
  for (const char* name : {"A", "B"}) {
    SCOPED_TRACE(name);
    useDevice(name);
    std::map<std::string, Json> gotPages;
    for (const PageModel& p : pages()) gotPages[p.id] = p.content;
    EXPECT_EQ(gotPages.size(), expectedPages.size());
    for (const auto& [id, content] : expectedPages) {
      auto got = gotPages.find(id);
      if (got == gotPages.end()) {
        ADD_FAILURE() << "lost page " << id;
      } else {
        EXPECT_EQ(got->second, content) << id;
      }
    }
    for (const auto& [id, content] : gotPages) EXPECT_TRUE(expectedPages.count(id)) << "page back from the dead " << id;
    std::map<std::string, std::string> gotFolders;
    for (const FolderModel& f : folders()) gotFolders[f.id] = f.title;
    EXPECT_EQ(gotFolders, expectedFolders);
    std::map<std::string, std::string> gotWidgets;
    for (const Json& w : widgets()) gotWidgets[w["id"].get<std::string>()] = w["v"].get<std::string>();
    EXPECT_EQ(gotWidgets, expectedWidgets);
    for (int i = 8; i < kPages; i += 10) {
      EXPECT_EQ(localAsset(pageIdOf(i), "new"), "new file of " + pageIdOf(i));
      // The device that pulled the new file let the old one go.
      if (std::string(name) == "B") EXPECT_FALSE(localAsset(pageIdOf(i), "old")) << pageIdOf(i);
    }
  }
  const std::vector<std::string> keys = targetKeys();
  const std::set<std::string> held(keys.begin(), keys.end());
  for (int i = 8; i < kPages; i += 10) EXPECT_FALSE(held.count(remoteAssetKey(pageIdOf(i), "old"))) << pageIdOf(i);
}

TEST_F(TwoDeviceSyncTest, AFailedManifestWriteIsAnnouncedByTheNextRun) {
  addPage("p", Json{{"t", 1}});
  settle();
  SyncManifest before = runOn("B");
  useDevice("A");
  editPage("p", Json{{"t", 2}});
  const std::string manifestKey = "vellari/DATA/" + uid + "/snapshots/manifest.json";
  store->failPath(manifestKey, [] { return test::httpStatusError(500, "busy"); }, "updateFile");
  AppException e = failedRunOn("A");
  EXPECT_EQ(e.data()->at("stage"), "saveSyncManifest");
  store->clearFaults();
  SyncManifest announced = runOn("A");
  EXPECT_TRUE(announced.isNewerThan(before));
  // The other device's check sees a newer manifest and pulls the edit.
  useDevice("B");
  bool newer = run([]() -> Task<bool> {
    SyncService service;
    auto remote = co_await service.getRemoteSyncManifest();
    auto local = co_await service.getLocalSyncManifest();
    co_return remote && remote->isNewerThan(local);
  });
  EXPECT_TRUE(newer);
  runOn("B");
  EXPECT_EQ(page("p")->content, (Json{{"t", 2}}));
  expectConverged();
}

// A page on the target whose id or file id would leave the account's
// directory: that item is skipped, everything else arrives, and nothing is
// written anywhere outside the test's directories.
TEST_F(TwoDeviceSyncTest, ACraftedRemoteIdIsSkippedAndNothingLeavesTheRoots) {
  addPage("good", Json{{"t", 1}});
  runOn("A");
  useDevice("A");
  withSync([](EntitySyncContext& context) -> Task<void> {
    PageModel crafted;
    crafted.id = "evil";
    crafted.uid = "u1";
    crafted.type = "doc";
    crafted.content = Json{{"img", Json{{"type", "image"}, {"url", pageLocalFileUrl("evil", "../../x")}}}};
    crafted.external = Json::object();
    crafted.ctime = "2026-01-01 00:00:00";
    crafted.utime = "2026-01-01 00:00:00";
    co_await context.server.savePageData(crafted);
    SnapshotStateModel snapshot = co_await context.server.getPageSnapshot();
    snapshot.snapshots.push_back(SnapshotModel{"../../x", "2026-01-01 00:00:00"});
    snapshot.snapshots.push_back(SnapshotModel{"evil", "2026-01-01 00:00:00"});
    co_await context.server.savePageSnapshot(snapshot);
  });
  runOn("B");
  EXPECT_TRUE(page("good"));
  EXPECT_FALSE(page("../../x"));
  // No "x" beside or above the test's directories, nor anywhere in them.
  for (fs::path dir = appSupport(); dir != dir.root_path(); dir = dir.parent_path()) {
    EXPECT_FALSE(fs::exists(dir / "x")) << dir;
  }
  // Temporary files of the run may still be going away: walk without throwing.
  std::error_code ec;
  for (fs::recursive_directory_iterator it(appSupport(), ec), end; !ec && it != end; it.increment(ec)) {
    EXPECT_NE(it->path().filename(), "x") << it->path();
  }
}

TEST_F(TwoDeviceSyncTest, AnEditMadeDuringARunReachesTheOtherDevice) {
  addPage("p", Json{{"t", "base"}});
  settle();
  useDevice("A");
  editPage("p", Json{{"t", "first"}});
  // While A's run waits for the target, the person edits the page again.
  afterOperation("updateFile", remotePageKey("p"), [this]() -> Task<void> {
    std::optional<std::string> id = "p";
    std::vector<PageModel> found = co_await queryPagesDB(std::move(id));
    PageModel edited = found.front();
    edited.content = Json{{"t", "during"}};
    edited.utime = "2026-01-01 12:00:00";
    co_await replacePageDB(edited);
  });
  runOn("A");
  EXPECT_EQ(page("p")->content, (Json{{"t", "during"}}));
  runOn("B");
  runOn("A");
  runOn("B");
  EXPECT_EQ(page("p")->content, (Json{{"t", "during"}}));
  expectConverged();
}

TEST_F(TwoDeviceSyncTest, TwoRunsAskedForAtOnceRunOneAfterTheOther) {
  addPage("p", Json{{"t", 1}});
  useDevice("A");
  auto notifier = std::make_shared<SyncStateNotifier>(std::make_shared<ImmediateTimers>());
  run([notifier]() -> Task<void> {
    auto done = std::make_shared<int>(0);
    auto event = std::make_shared<AsyncEvent>();
    auto one = [](std::shared_ptr<SyncStateNotifier> n, std::shared_ptr<int> count,
                  std::shared_ptr<AsyncEvent> ended) -> Task<void> {
      co_await n->runSync(std::nullopt, false);
      if (++*count == 2) ended->set();
    };
    spawn(one(notifier, done, event));
    spawn(one(notifier, done, event));
    co_await event->wait();
  });
  EXPECT_NE(notifier->state().status, SyncStatus::failed) << notifier->state().errorMessage.value_or("");
  EXPECT_EQ(tokenRequests(), (std::vector<std::string>{"POST", "DELETE", "POST", "DELETE"}));
  runOn("B");
  runOn("A");
  ASSERT_TRUE(page("p"));
  expectConverged();
}

TEST_F(TwoDeviceSyncTest, AnEditIsPulledByTheCheckFiveSecondsAfterStart) {
  addPage("p", Json{{"t", 1}});
  settle();
  useDevice("A");
  editPage("p", Json{{"t", 2}});
  runOn("A");
  useDevice("B");
  auto timers = std::make_shared<DrivenTimers>();
  auto notifier = std::make_shared<SyncStateNotifier>(timers);
  run([notifier]() -> Task<void> { co_await notifier->init(); });
  std::size_t before = tokenRequests().size();
  run([timers]() -> Task<void> {
    timers->advance(std::chrono::seconds(4));
    co_return;
  });
  EXPECT_EQ(tokenRequests().size(), before);
  // The check runs on the loop: wait until its run has given the token back
  // and the check has ended.
  run([this, timers, notifier, before]() -> Task<void> {
    timers->advance(std::chrono::seconds(1));
    for (int i = 0; i < 60000 && (notifier->checking() || tokenRequests().size() < before + 2); ++i) {
      co_await sleepFor(std::chrono::milliseconds(1));
    }
  });
  EXPECT_EQ(tokenRequests().size(), before + 2);
  EXPECT_EQ(notifier->state().errorCode, std::nullopt) << notifier->state().errorMessage.value_or("");
  EXPECT_TRUE(notifier->state().lastSyncTime);
  run([notifier]() -> Task<void> {
    notifier->stopAutoSync();
    co_return;
  });
  EXPECT_EQ(page("p")->content, (Json{{"t", 2}}));
  expectConverged();
}

TEST_F(TwoDeviceSyncTest, TheTokenHeldByTheOtherDeviceStopsTheRunAndIsNotGivenBack) {
  addPage("p", Json{{"t", 1}});
  settle();
  useDevice("A");
  editPage("p", Json{{"t", 2}});
  std::vector<std::string> keysBefore = store->keys();
  std::size_t before = tokenRequests().size();
  service->holdSyncTokenElsewhere(true);
  AppException e = failedRunOn("A");
  EXPECT_EQ(e.code(), "1009");
  std::vector<std::string> all = tokenRequests();
  std::vector<std::string> sent(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
  EXPECT_EQ(sent, std::vector<std::string>{"POST"});
  EXPECT_EQ(store->keys(), keysBefore);
  service->holdSyncTokenElsewhere(false);
  settle();
  EXPECT_EQ(page("p")->content, (Json{{"t", 2}}));
  expectConverged();
}

TEST_F(TwoDeviceSyncTest, ARunThatFailsAfterTheFolderSnapshotIsWrittenLosesNothing) {
  addPage("p", Json{{"t", 1}});
  settle();
  useDevice("A");
  FolderModel folder = addFolder("New");
  addPage("inside", Json{{"t", "in"}}, folder.id);
  store->failPath(key("snapshots/pages.json"), [] { return test::httpStatusError(500, "busy"); }, "updateFile");
  AppException e = failedRunOn("A");
  EXPECT_EQ(e.data()->at("stage"), "pageSync");
  EXPECT_TRUE(store->exists(key("snapshots/folder.json")));
  store->clearFaults();
  runOn("B");
  settle();
  ASSERT_TRUE(page("inside"));
  EXPECT_EQ(page("inside")->pid, folder.id);
  EXPECT_EQ(folders().size(), 1u);
  expectConverged();
}

TEST_F(TwoDeviceSyncTest, AFalseMissingSnapshotReadLosesNothingAnywhere) {
  addPage("p", Json{{"t", 1}});
  addPage("q", Json{{"t", 1}});
  FolderModel folder = addFolder("F");
  settle();
  useDevice("B");
  editPage("q", Json{{"t", "B"}});
  for (const char* snapshot : {"snapshots/pages.json", "snapshots/folder.json", "snapshots/widget.json"}) {
    store->missingOnce(key(snapshot));
    try {
      runOn("B");
    } catch (const AppException&) {
      // A target with a manifest and no snapshot is refused, not emptied.
    }
    EXPECT_EQ(pages().size(), 2u) << snapshot;
    EXPECT_EQ(folders().size(), 1u) << snapshot;
  }
  settle();
  runOn("B");
  EXPECT_EQ(pages().size(), 2u);
  EXPECT_EQ(page("q")->content, (Json{{"t", "B"}}));
  useDevice("A");
  EXPECT_EQ(pages().size(), 2u);
  EXPECT_EQ(folders().size(), 1u);
  expectConverged();
}

TEST_P(TwoDeviceSyncTargets, ParentAndChildPagesDeletedAgainstEditsKeepTheEdits) {
  addPage("parent", Json{{"t", 1}});
  addPage("child", Json{{"t", 1}}, "parent");
  addPage("parent2", Json{{"t", 1}});
  addPage("child2", Json{{"t", 1}}, "parent2");
  settle();
  useDevice("A");
  // A deletes a parent whose child B edits, and a child whose parent B edits.
  run([]() -> Task<void> {
    co_await deletePageDB("parent");
    co_await deletePageDB("child2");
  });
  useDevice("B");
  editPage("child", Json{{"t", "B"}});
  editPage("parent2", Json{{"t", "B"}});
  settle();
  EXPECT_FALSE(page("parent"));
  ASSERT_TRUE(page("child"));
  EXPECT_EQ(page("child")->content, (Json{{"t", "B"}}));
  EXPECT_EQ(page("child")->pid, std::nullopt);
  ASSERT_TRUE(page("parent2"));
  EXPECT_EQ(page("parent2")->content, (Json{{"t", "B"}}));
  EXPECT_FALSE(page("child2"));
  expectConverged();
}

TEST_P(TwoDeviceSyncTargets, AWidgetDeletedOnOneDeviceAndEditedOnTheOtherKeepsTheEdit) {
  putWidgets({Json{{"id", "w1"}, {"v", 1}, {"ctime", "2026-01-01 00:00:01"}, {"utime", "2026-01-01 00:00:02"}},
              Json{{"id", "w2"}, {"v", 1}, {"ctime", "2026-01-01 00:00:01"}, {"utime", "2026-01-01 00:00:02"}}});
  settle();
  useDevice("A");
  putWidgets({Json{{"id", "w2"}, {"v", 1}, {"ctime", "2026-01-01 00:00:01"}, {"utime", "2026-01-01 00:00:02"}}});
  useDevice("B");
  putWidgets({Json{{"id", "w1"}, {"v", "B"}, {"ctime", "2026-01-01 00:00:01"}, {"utime", "2026-01-01 00:10:00"}},
              Json{{"id", "w2"}, {"v", 1}, {"ctime", "2026-01-01 00:00:01"}, {"utime", "2026-01-01 00:00:02"}}});
  settle();
  auto list = widgets();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], "w1");
  EXPECT_EQ(list[0]["v"], "B");
  expectConverged();
}

TEST_P(TwoDeviceSyncTargets, ClearedServerDataIsRefilledByTheOtherDevice) {
  Json content = Json{{"img", addAsset("p", "pic", "picture")}};
  addPage("p", content);
  addFolder("F");
  settle();
  useDevice("A");
  run([]() -> Task<void> {
    SyncServerService remote;
    co_await remote.clearServerData();
  });
  EXPECT_TRUE(targetKeys().empty());
  runOn("B");
  EXPECT_TRUE(targetHas(remoteAssetKey("p", "pic")));
  runOn("A");
  EXPECT_EQ(pages().size(), 1u);
  EXPECT_EQ(folders().size(), 1u);
  expectConverged();
}

// Files of secure pages are stored as they are (their own cipher): the
// sizes around the cipher's threshold arrive byte for byte.
TEST_P(TwoDeviceSyncTargets, SecurePageFilesAroundTheThresholdArriveUnchanged) {
  std::string at(524288, 's'), above(524289, 't');
  Json content = Json{{"a", addAsset("sec", "at", at)}, {"b", addAsset("sec", "above", above)}};
  PageModel secure = addPage("sec", content);
  secure.type = "secdocs";
  run([secure]() -> Task<void> { co_await replacePageDB(secure); });
  settle();
  useDevice("B");
  EXPECT_TRUE(localAsset("sec", "at") == at);
  EXPECT_TRUE(localAsset("sec", "above") == above);
  EXPECT_EQ(page("sec")->type, "secdocs");
  expectConverged();
}

TEST_F(TwoDeviceSyncTest, ADeviceClockTenMinutesBehindStillConverges) {
  addPage("p", Json{{"title", "t0"}, {"body", "b0"}});
  putWidgets({Json{{"id", "w1"}, {"v", 1}, {"ctime", "2026-01-01 00:00:01"}, {"utime", "2026-01-01 00:00:02"}}});
  settle();
  useDevice("A");
  editPage("p", Json{{"title", "tA"}, {"body", "b0"}});
  runOn("A");
  {
    ClockOverride behind(Clock::now() - std::chrono::minutes(10));
    useDevice("B");
    editPage("p", Json{{"title", "t0"}, {"body", "bB"}});
    putWidgets({Json{{"id", "w1"}, {"v", "B"}, {"ctime", "2026-01-01 00:00:01"}, {"utime", "2026-01-01 00:05:00"}}});
    runOn("B");
  }
  runOn("A");
  runOn("B");
  EXPECT_EQ(page("p")->content, (Json{{"title", "tA"}, {"body", "bB"}}));
  EXPECT_EQ(widgets().at(0)["v"], "B");
  useDevice("A");
  EXPECT_EQ(widgets().at(0)["v"], "B");
  expectConverged();
}

// A file stored short while the target reported success: the uploading
// device reads it back, holds the page's record back and sends both again in
// a later run; the other device never takes the short file.
TEST_F(TwoDeviceSyncTest, ATruncatedUploadLosesNothing) {
  std::string bytes(200000, 'b');
  Json content = Json{{"img", addAsset("p", "pic", bytes)}};
  addPage("p", content);
  addPage("q", Json{{"t", 1}});
  store->truncateUpload(remoteAssetKey("p", "pic"), 1000);
  runOn("A");
  store->clearFaults();
  try {
    runOn("B");
  } catch (const AppException&) {
  }
  settle();
  runOn("B");
  ASSERT_TRUE(page("p"));
  EXPECT_TRUE(localAsset("p", "pic") == bytes);
  useDevice("A");
  EXPECT_TRUE(localAsset("p", "pic") == bytes);
  expectConverged();
}

TEST_F(TwoDeviceSyncTest, APageReferencingAnotherPagesFileAndALostFileStillSync) {
  Json picture = addAsset("p", "pic", "picture");
  addPage("p", Json{{"img", picture}});
  addPage("q", Json{{"borrowed", picture}});
  Json lost = addAsset("r", "lost", "soon gone");
  addPage("r", Json{{"img", lost}, {"t", 1}});
  // The file goes missing on this device before the first sync.
  run([]() -> Task<void> {
    SyncLocalService local;
    co_await local.deletePageAsset("r", "lost");
  });
  settle();
  for (const char* id : {"p", "q", "r"}) EXPECT_TRUE(page(id)) << id;
  EXPECT_EQ(localAsset("p", "pic"), "picture");
  useDevice("B");
  EXPECT_EQ(localAsset("p", "pic"), "picture");
  EXPECT_EQ(page("q")->content, (Json{{"borrowed", picture}}));
  EXPECT_EQ(page("r")->content.value("t", 0), 1);
  expectConverged({"q/pic", "r/lost"});
}

// The account removed from a device (its row, its local base and settings)
// and added again: whether its pages stayed in the database or went with it,
// nothing is deleted anywhere and both devices end up with everything.
TEST_F(TwoDeviceSyncTest, RemovingTheAccountAndAddingItAgainLosesNothing) {
  for (bool withData : {false, true}) {
    SCOPED_TRACE(withData ? "with its data" : "row only");
    std::string id = withData ? "second" : "first";
    addPage(id, Json{{"t", id}});
    settle();
    useDevice("A");
    std::string u = uid;
    run([u, withData]() -> Task<void> {
      if (withData) {
        co_await deleteUserAndTotalDataDB(u);
      } else {
        co_await deleteUserDB(u);
      }
      SyncLocalService local;
      co_await local.deleteBaseDirByUid(u);
      co_await removeUserRelatedPrefValues(u);
    });
    addFakeAccount(uid);
    std::string token = Json{{"access_token", "access-1"}, {"refresh_token", "refresh-1"}}.dump();
    run([token]() -> Task<void> { co_await setPrefStringValue("webview__auth_token_u1", token); });
    runOn("A");
    runOn("B");
    runOn("A");
    EXPECT_TRUE(page("first"));
    if (withData) EXPECT_TRUE(page("second"));
    useDevice("B");
    EXPECT_TRUE(page("first"));
    expectConverged();
  }
}

TEST_F(TwoDeviceSyncTest, SwitchingToAnEmptyTargetAndBackLosesNothing) {
  auto second = std::make_shared<FakeDirStore>(appSupport() / "target2");
  ScopedChannelBuilder registered("test_dir2", fakeDirChannelBuilder(second));
  const Json channels = Json::array({Json{{"id", "c1"}, {"origin", kFakeDirOrigin}, {"config", Json::object()}},
                                     Json{{"id", "c2"}, {"origin", "test_dir2"}, {"config", Json::object()}}});
  addPage("p", Json{{"t", 1}});
  addFolder("F");
  settle();
  useDevice("A");
  addAccount(uid, "abcdefghijklmnop", channels, "c2");
  runOn("A");
  EXPECT_EQ(pages().size(), 1u);
  EXPECT_TRUE(second->exists(remotePageKey("p")));
  addPage("onSecond", Json{{"t", 2}});
  runOn("A");
  addAccount(uid, "abcdefghijklmnop", channels, "c1");
  runOn("A");
  EXPECT_TRUE(page("p"));
  EXPECT_TRUE(page("onSecond"));
  EXPECT_EQ(folders().size(), 1u);
  runOn("B");
  runOn("A");
  EXPECT_TRUE(page("onSecond"));
  expectConverged();
}

// A page deleted while its deletion, or the run that sent it, could not
// write the target's snapshot: the next runs leave no record or file of it
// on the target.
TEST_F(TwoDeviceSyncTest, AFailedSnapshotWriteLeavesNothingOfADeletedPageOnTheTarget) {
  struct Case {
    const char* name;
    bool syncedBefore;  // the page reached the other device before the deletion
  };
  for (const Case& c : {Case{"a page deleted after it synced", true},
                        Case{"a page deleted after the run that sent it failed", false}}) {
    SCOPED_TRACE(c.name);
    const std::string id = c.syncedBefore ? "old" : "fresh";
    useDevice("A");
    addPage("keep-" + id, Json{{"t", 1}});
    Json content = Json{{"img", addAsset(id, "pic", "bytes of " + id)}};
    addPage(id, content);
    if (c.syncedBefore) {
      settle();
      useDevice("A");
      run([id]() -> Task<void> { co_await deletePageDB(id); });
    }
    store->failPath(key("snapshots/pages.json"), [] { return test::httpStatusError(503, "busy"); }, "updateFile");
    AppException e = failedRunOn("A");
    EXPECT_EQ(e.data()->at("stage"), "pageSync");
    store->clearFaults();
    if (!c.syncedBefore) {
      useDevice("A");
      run([id]() -> Task<void> { co_await deletePageDB(id); });
    }
    settle();
    for (const std::string& k : targetKeys()) {
      EXPECT_EQ(k.find("/pages/" + id + "/"), std::string::npos) << "left on the target: " << k;
    }
    EXPECT_TRUE(targetHas(remotePageKey("keep-" + id)));
    for (const char* name : {"A", "B"}) {
      useDevice(name);
      EXPECT_FALSE(page(id)) << name;
      EXPECT_TRUE(page("keep-" + id)) << name;
    }
    expectConverged();
  }
}

// A device whose base lost track of pages it had pulled (a pull cut short
// before any journal existed): where the target changed them too, its copies
// are the target's own, so the merge keeps the target's version and time
// and writes no record.
TEST_F(TwoDeviceSyncTest, AMergeThatEndsAsTheTargetsPageIsNoNewVersion) {
  for (const char* id : {"p", "q"}) addPage(id, Json{{"t", 0}});
  settle();
  useDevice("B");
  const fs::path base = appSupport() / "deviceB" / "DATA" / uid / "snapshots" / "pages.json";
  const std::string before = *readFileIfExists(base.string());
  useDevice("A");
  for (const char* id : {"p", "q"}) editPage(id, Json{{"t", std::string("A ") + id}});
  runOn("A");
  runOn("B");
  // B's base as before its pull; its rows are the target's.
  writeFileAtomically(base.string(), before);
  std::size_t from = store->log().size();
  runOn("B");
  for (std::size_t i = from; i < store->log().size(); ++i) {
    EXPECT_NE(store->log()[i].rfind("updateFile " + key("pages/"), 0), 0u) << store->log()[i];
  }
  EXPECT_EQ(page("p")->content, (Json{{"t", "A p"}}));
  useDevice("A");
  const std::string utime = page("p")->utime;
  useDevice("B");
  EXPECT_EQ(page("p")->utime, utime);
  runOn("A");
  expectConverged();
}

// A target that reports the digest of what it stored (an S3-style ETag):
// a digest that is the file's settles the upload without any read; one that
// is not (a file kept short) leaves the two small ranged reads to decide.
TEST_F(TwoDeviceSyncTest, AnUploadWhoseReportedDigestMatchesIsNotReadBack) {
  store->reportDigests(true);
  const std::string bytes(50000, 'd');
  addPage("p", Json{{"img", addAsset("p", "pic", bytes)}});
  addPage("q", Json{{"img", addAsset("q", "pic", bytes)}});
  store->truncateUpload(remoteAssetKey("q", "pic"), 100);
  std::size_t before = store->log().size();
  runOn("A");
  std::vector<std::string> reads;
  for (std::size_t i = before; i < store->log().size(); ++i) {
    const std::string& op = store->log()[i];
    if (op.find("/assets/") != std::string::npos && op.rfind("updateFile", 0) != 0) reads.push_back(op);
  }
  EXPECT_EQ(reads, std::vector<std::string>{"getFileRange " + remoteAssetKey("q", "pic")});
  EXPECT_TRUE(targetHas(remotePageKey("p")));
  EXPECT_FALSE(targetHas(remotePageKey("q")));
  store->clearFaults();
  runOn("A");
  runOn("B");
  EXPECT_TRUE(localAsset("q", "pic") == bytes);
  expectConverged();
}

// Google Drive's stand-in holding two files of one name, as two devices
// creating it at once leave it: the newer holds the later record. Both
// devices read and write that one, and no run adds a third.
TEST_F(TwoDeviceSyncTest, GoogleDriveHoldingTwoFilesOfOneNameServesTheNewerToBothDevices) {
  test::FakeGoogleDrive drive;
  GoogleDriveHosts hosts;
  hosts.api = drive.apiOrigin();
  hosts.oauth = drive.tokenUrl().substr(0, drive.tokenUrl().size() - std::string("/token").size());
  const Json config = {{"accessToken", drive.tokens().initialAccessToken()},
                       {"refreshToken", drive.tokens().refreshToken()},
                       {"clientId", test::FakeGoogleDrive::kClientId}};
  auto provider = std::make_shared<const PathCloudDriveProvider>(googleDriveProvider(hosts));
  registration.reset();
  registration = std::make_unique<ScopedChannelBuilder>(
      std::string(kFakeDirOrigin), [config, provider](const ChannelBuildArgs& args) -> std::shared_ptr<BaseChannel> {
        return std::make_shared<PathCloudDriveChannel>(config, args.origin, args.accountId, provider);
      });
  addPage("p", Json{{"t", 0}});
  settle();
  const std::string record = "vellari/DATA/" + uid + "/pages/p/data.json";
  const std::string folder = drive.idAt("vellari/DATA/" + uid + "/pages/p");
  const std::string first = drive.idAt(record);
  const std::string before = *drive.fileAt(record);
  useDevice("A");
  editPage("p", Json{{"t", "A"}});
  runOn("A");
  // The later record went into a second file of the name; the first keeps
  // the earlier one and is listed first.
  const std::string later = *drive.fileAt(record);
  drive.replaceContent(first, before);
  drive.addItem(folder, "data.json", later);
  runOn("B");
  EXPECT_EQ(page("p")->content, (Json{{"t", "A"}}));
  editPage("p", Json{{"t", "B"}});
  runOn("B");
  runOn("A");
  EXPECT_EQ(page("p")->content, (Json{{"t", "B"}}));
  EXPECT_EQ(drive.countNamed(folder, "data.json"), 2u);
  expectDevicesEqual();
}

// A drive's stand-in behind the account's channel: the stand-in kept alive,
// the channel's configuration and provider, and the downloads it served.
struct DriveStandIn {
  std::shared_ptr<void> peer;
  Json config;
  std::shared_ptr<const PathCloudDriveProvider> provider;
  std::function<std::vector<LoopbackDownload>()> downloads;
};

template <class Peer>
DriveStandIn standInOf(std::shared_ptr<Peer> peer, Json config, PathCloudDriveProvider provider) {
  return {peer, std::move(config), std::make_shared<const PathCloudDriveProvider>(std::move(provider)),
          [peer] { return peer->downloads(); }};
}

DriveStandIn oneDriveStandIn() {
  auto graph = std::make_shared<FakeMicrosoftGraph>();
  OneDriveHosts hosts;
  hosts.graph = graph->graphBase();
  hosts.identity = graph->identityOrigin();
  Json config = {{"accessToken", graph->tokens().initialAccessToken()},
                 {"refreshToken", graph->tokens().refreshToken()},
                 {"clientId", FakeMicrosoftGraph::kClientId}};
  return standInOf(graph, std::move(config), oneDriveProvider(hosts));
}

DriveStandIn dropboxStandIn() {
  auto dropbox = std::make_shared<FakeDropbox>();
  DropboxHosts hosts;
  hosts.api = dropbox->apiOrigin();
  hosts.content = dropbox->contentOrigin();
  Json config = {{"accessToken", dropbox->tokens().initialAccessToken()},
                 {"refreshToken", dropbox->tokens().refreshToken()},
                 {"clientId", FakeDropbox::kClientId}};
  return standInOf(dropbox, std::move(config), dropboxProvider(hosts));
}

DriveStandIn baiduPanStandIn() {
  auto pan = std::make_shared<FakeBaiduPan>();
  Json config = {{"accessToken", pan->accessToken()}};
  return standInOf(pan, std::move(config), baiduPanProvider({pan->apiOrigin(), pan->uploadOrigin()}));
}

DriveStandIn aliyunDriveStandIn() {
  auto drive = std::make_shared<FakeAliyunDrive>();
  Json config = {{"accessToken", drive->accessToken()}, {"domainId", drive->domainId()}, {"driveId", drive->driveId()}};
  return standInOf(drive, std::move(config), aliyunDriveProvider(drive->endpoint()));
}

struct DriveCase {
  std::string name;
  std::function<DriveStandIn()> make;
};

void PrintTo(const DriveCase& c, std::ostream* os) { *os << c.name; }

// The two-device runs through a drive's channel against its stand-in.
class TwoDeviceDriveSyncTest : public TwoDeviceSyncTest, public ::testing::WithParamInterface<DriveCase> {
 protected:
  void SetUp() override {
    TwoDeviceSyncTest::SetUp();
    drive = GetParam().make();
    registration.reset();
    registration = std::make_unique<ScopedChannelBuilder>(
        std::string(kFakeDirOrigin),
        [config = drive.config, provider = drive.provider](const ChannelBuildArgs& args) -> std::shared_ptr<BaseChannel> {
          return std::make_shared<PathCloudDriveChannel>(config, args.origin, args.accountId, provider);
        });
  }
  void TearDown() override {
    registration.reset();
    TwoDeviceSyncTest::TearDown();
    drive = {};
  }

  // The Range header of every download of the file at the target's `key`
  // (nothing for a download of the whole file).
  std::vector<std::optional<std::string>> downloadsOf(const std::string& key) const {
    std::vector<std::optional<std::string>> out;
    for (const LoopbackDownload& d : drive.downloads())
      if (d.path.ends_with(key)) out.push_back(d.range);
    return out;
  }

  DriveStandIn drive;
};

INSTANTIATE_TEST_SUITE_P(Drives, TwoDeviceDriveSyncTest,
                         ::testing::Values(DriveCase{"onedrive", oneDriveStandIn}, DriveCase{"dropbox", dropboxStandIn},
                                           DriveCase{"baidu_pan", baiduPanStandIn},
                                           DriveCase{"aliyun_drive", aliyunDriveStandIn}),
                         [](const ::testing::TestParamInfo<DriveCase>& info) { return info.param.name; });

// The upload check asks the drive for the stored file's first and last
// 4 KiB (the second one byte past the end) and never downloads it whole; the
// page it confirms reaches the other device intact.
TEST_P(TwoDeviceDriveSyncTest, AnUploadIsCheckedByTwoSmallRangesNeverByAWholeDownload) {
  std::string bytes(60000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31 % 251);
  addPage("p", Json{{"img", addAsset("p", "pic", bytes)}});
  runOn("A");
  const std::vector<std::optional<std::string>> ranges = downloadsOf(remoteAssetKey("p", "pic"));
  ASSERT_EQ(ranges.size(), 2u);
  EXPECT_EQ(ranges[0], std::optional<std::string>("bytes=0-4095"));
  ASSERT_TRUE(ranges[1]) << "the file was downloaded whole";
  std::uint64_t first = 0, last = 0;
  ASSERT_EQ(std::sscanf(ranges[1]->c_str(), "bytes=%" SCNu64 "-%" SCNu64, &first, &last), 2) << *ranges[1];
  EXPECT_EQ(last - first + 1, 4097u) << *ranges[1];
  EXPECT_GT(first, 4096u) << *ranges[1];
  runOn("B");
  EXPECT_TRUE(localAsset("p", "pic") == bytes);
  expectDevicesEqual();
}

// A ranged read through the drive's channel: the bytes there, a range cut
// where the file ends, nothing past its end, and no file for a missing one;
// each of them one ranged download.
TEST_P(TwoDeviceDriveSyncTest, ARangedReadGivesTheBytesThereAndNoFileForAMissingOne) {
  auto channel = std::make_shared<PathCloudDriveChannel>(drive.config, std::string(kFakeDirOrigin), uid, drive.provider);
  const std::string text = "0123456789";
  run([&]() -> Task<void> {
    Bytes bytes(text.begin(), text.end());
    co_await channel->updateFile("a/x.bin", std::move(bytes));
  });
  auto rangeOf = [&](std::string path, std::uint64_t offset, std::uint64_t length) {
    return run([&]() -> Task<std::optional<Bytes>> {
      std::optional<Bytes> range = co_await channel->getFileRange(path, offset, length);
      co_return range;
    });
  };
  struct Case {
    std::uint64_t offset, length;
    std::string bytes;
  };
  const Case cases[] = {{2, 3, "234"}, {8, 5, "89"}, {10, 4, ""}, {0, 10, text}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.length));
    std::optional<Bytes> got = rangeOf("a/x.bin", c.offset, c.length);
    ASSERT_TRUE(got);
    EXPECT_EQ(std::string(got->begin(), got->end()), c.bytes);
  }
  std::vector<std::optional<std::string>> ranges = downloadsOf("a/x.bin");
  EXPECT_EQ(ranges, (std::vector<std::optional<std::string>>{"bytes=2-4", "bytes=8-12", "bytes=10-13", "bytes=0-9"}));
  std::optional<Bytes> missing = rangeOf("a/none.bin", 0, 4);
  EXPECT_FALSE(missing);
}

// A page file the target lacks: the other device takes the page's text, says
// which page is not in line, deletes nothing, and fetches the file with the
// first run after it reached the target.
TEST_F(TwoDeviceSyncTest, APageFileMissingOnTheTargetLeavesThePageUnsyncedUntilItArrives) {
  const std::string bytes = "the picture";
  Json content = Json{{"img", addAsset("p", "pic", bytes)}};
  addPage("p", content);
  addPage("q", Json{{"t", 1}});
  runOn("A");
  const std::string fileKey = remoteAssetKey("p", "pic");
  std::optional<Bytes> held = store->read(fileKey);
  ASSERT_TRUE(held);
  fs::remove(store->fileOf(fileKey));
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    SyncProviderState state = syncStateOfRunOn("B");
    EXPECT_EQ(state.status, SyncStatus::failed);
    EXPECT_EQ(state.errorCode, "sync_remote_asset_missing");
    const std::string message = state.errorMessage.value_or("");
    EXPECT_NE(message.find("attached file is missing"), std::string::npos) << message;
    EXPECT_NE(message.find("pageId=p assetId=pic"), std::string::npos) << message;
    EXPECT_TRUE(page("q"));
    EXPECT_FALSE(localAsset("p", "pic"));
  }
  // Nothing was deleted on either side because of it.
  EXPECT_TRUE(targetHas(remotePageKey("p")));
  useDevice("A");
  EXPECT_EQ(localAsset("p", "pic"), bytes);
  store->put(fileKey, *held);
  SyncProviderState state = syncStateOfRunOn("B");
  EXPECT_NE(state.status, SyncStatus::failed) << state.errorMessage.value_or("");
  EXPECT_EQ(state.errorCode, std::nullopt);
  EXPECT_EQ(localAsset("p", "pic"), bytes);
  EXPECT_EQ(page("p")->content, content);
  expectConverged();
}

// A file the target keeps short while it reports success: the page's record
// is not published, the state says which page, and the next run sends both.
// The check reads two small ranges, never the file whole.
TEST_F(TwoDeviceSyncTest, AnUploadStoredShortLeavesThePageUnsyncedAndSaysSo) {
  const std::string bytes(200000, 'b');
  addPage("p", Json{{"img", addAsset("p", "pic", bytes)}});
  const std::string fileKey = remoteAssetKey("p", "pic");
  store->truncateUpload(fileKey, 1000);
  std::size_t before = store->log().size();
  SyncProviderState state = syncStateOfRunOn("A");
  EXPECT_EQ(state.status, SyncStatus::failed);
  EXPECT_EQ(state.errorCode, "sync_asset_upload_unconfirmed");
  EXPECT_NE(state.errorMessage.value_or("").find("pageId=p assetId=pic"), std::string::npos)
      << state.errorMessage.value_or("");
  EXPECT_FALSE(targetHas(remotePageKey("p")));
  auto readsOfTheFile = [&] {
    std::vector<std::string> reads;
    for (std::size_t i = before; i < store->log().size(); ++i) {
      if (store->log()[i].find(fileKey) != std::string::npos && store->log()[i].rfind("updateFile", 0) != 0)
        reads.push_back(store->log()[i]);
    }
    before = store->log().size();
    return reads;
  };
  // Its first end already differs.
  EXPECT_EQ(readsOfTheFile(), std::vector<std::string>{"getFileRange " + fileKey});
  store->clearFaults();
  state = syncStateOfRunOn("A");
  EXPECT_EQ(readsOfTheFile(), std::vector<std::string>(2, "getFileRange " + fileKey));
  EXPECT_NE(state.status, SyncStatus::failed) << state.errorMessage.value_or("");
  EXPECT_TRUE(targetHas(remotePageKey("p")));
  runOn("B");
  EXPECT_TRUE(localAsset("p", "pic") == bytes);
  expectConverged();
}

// The crash test's child: one run of a device (A unless
// VELLARI_CRASH_DEVICE names another) of the parent's test root, killed
// (SIGKILL) by itself once the target has completed the given number of
// operations. Runs only when the crash test starts it.
TEST(SyncCrashChild, DISABLED_RunUntilKilled) {
  const char* root = std::getenv("VELLARI_CRASH_ROOT");
  const char* killAt = std::getenv("VELLARI_CRASH_KILL_AT");
  const char* configUrl = std::getenv("VELLARI_CRASH_CONFIG_URL");
  const char* device = std::getenv("VELLARI_CRASH_DEVICE");
  ASSERT_TRUE(root && killAt && configUrl);
  resetDatabaseForTests();
  resetPrefsForTests();
  localPathService().resetForTests();
  installFakePlatform((fs::path(root) / ("device" + std::string(device ? device : "A"))).string());
  auto store = std::make_shared<FakeDirStore>(fs::path(root) / "target");
  ScopedChannelBuilder registered(std::string(kFakeDirOrigin), fakeDirChannelBuilder(store));
  setAppConfigUrlForTests(std::string(configUrl));
  store->between(std::stoul(killAt), []() -> Task<void> {
    ::raise(SIGKILL);
    co_return;
  });
  try {
    run([]() -> Task<void> {
      SyncService service;
      co_await service.sync();
    });
  } catch (const std::exception&) {
    // A failed run is one more way to stop; the parent checks what is left.
  }
}

class SyncCrashTest : public TwoDeviceSyncTest {
 protected:
  // Runs the child on `device`; true when it was killed.
  bool runKilledChild(std::size_t killAt, const std::string& device = "A") {
    useDevice(device == "A" ? "B" : "A");  // the child has the device's files to itself
    std::string exe = fs::read_symlink("/proc/self/exe").string();
    std::vector<std::string> args = {exe, "--gtest_also_run_disabled_tests",
                                     "--gtest_filter=SyncCrashChild.DISABLED_RunUntilKilled"};
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.push_back("VELLARI_CRASH_ROOT=" + appSupport().string());
    env.push_back("VELLARI_CRASH_KILL_AT=" + std::to_string(killAt));
    env.push_back("VELLARI_CRASH_DEVICE=" + device);
    env.push_back("VELLARI_CRASH_CONFIG_URL=" + service->url("/config/v1/config.json"));
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), envp.data());
    EXPECT_EQ(rc, 0);
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }
};

// A run killed at a random moment (after a random number of target
// operations), then run again: nothing is lost and the devices converge.
// 20 repetitions; VELLARI_CRASH_REPEAT sets another count, VELLARI_CRASH_SEED
// repeats a failing sequence.
TEST_F(SyncCrashTest, ARunKilledAtAnyMomentLosesNothing) {
  int repeat = 20;
  if (const char* r = std::getenv("VELLARI_CRASH_REPEAT")) repeat = std::atoi(r);
  std::uint32_t seed = std::random_device{}();
  if (const char* s = std::getenv("VELLARI_CRASH_SEED")) seed = static_cast<std::uint32_t>(std::stoul(s));
  SCOPED_TRACE("VELLARI_CRASH_SEED=" + std::to_string(seed));
  std::mt19937 random(seed);

  // id -> content; the pages whose number is below 50 have one file each.
  std::map<std::string, Json> expected;
  auto fileOf = [](int n) { return std::string(1000 + n * 37, static_cast<char>('a' + n % 26)); };
  useDevice("A");
  for (int n = 0; n < 300; ++n) {
    char id[8];
    std::snprintf(id, sizeof id, "p%03d", n);
    Json content = Json{{"n", n}};
    if (n < 50) content["img"] = addAsset(id, "f", fileOf(n));
    addPage(id, content);
    expected[id] = content;
  }
  int killed = 0;
  for (int rep = 0; rep < repeat; ++rep) {
    SCOPED_TRACE("repetition " + std::to_string(rep));
    if (rep > 0) {
      useDevice("A");
      std::string added = "new" + std::to_string(rep);
      addPage(added, Json{{"added", rep}});
      expected[added] = Json{{"added", rep}};
      char edited[8];
      std::snprintf(edited, sizeof edited, "p%03d", 50 + (rep * 7) % 125);
      Json a = Json{{"n", "A" + std::to_string(rep)}};
      editPage(edited, a);
      expected[edited] = a;
      useDevice("B");
      char other[8];
      std::snprintf(other, sizeof other, "p%03d", 175 + (rep * 11) % 125);
      Json b = Json{{"n", "B" + std::to_string(rep)}};
      editPage(other, b);
      expected[other] = b;
    }
    std::uniform_int_distribution<std::size_t> moment(1, rep == 0 ? 900 : 40);
    if (runKilledChild(moment(random))) ++killed;
    runOn("A");
    runOn("B");
    runOn("A");
    for (const char* name : {"A", "B"}) {
      useDevice(name);
      std::map<std::string, Json> held;
      for (const PageModel& p : pages()) held[p.id] = p.content;
      EXPECT_TRUE(held == expected) << name << ": " << held.size() << " pages, " << expected.size() << " expected";
      for (int n = 0; n < 50; n += 7) {
        char id[8];
        std::snprintf(id, sizeof id, "p%03d", n);
        EXPECT_TRUE(localAsset(id, "f") == fileOf(n)) << name << " " << id;
      }
    }
    if (HasFailure()) break;
  }
  EXPECT_GT(killed, 0);
  expectConverged();
}

// Device B's pull of the other device's edits killed at a random moment,
// then B started again and synced while A had deleted some of those pages in
// between: B writes no page record (it edited none), and A's deletions stay
// deleted on both. 20 rounds; VELLARI_CRASH_SEED repeats a failing sequence.
TEST_F(SyncCrashTest, APullKilledAtAnyMomentIsNoEditAndUndoesNoDeletion) {
  std::uint32_t seed = std::random_device{}();
  if (const char* s = std::getenv("VELLARI_CRASH_SEED")) seed = static_cast<std::uint32_t>(std::stoul(s));
  SCOPED_TRACE("VELLARI_CRASH_SEED=" + std::to_string(seed));
  std::mt19937 random(seed);
  auto idOf = [](int n) {
    char id[8];
    std::snprintf(id, sizeof id, "p%03d", n);
    return std::string(id);
  };
  useDevice("A");
  constexpr int kPages = 300;
  for (int n = 0; n < kPages; ++n) {
    Json content = Json{{"n", n}};
    if (n % 5 == 0) content["img"] = addAsset(idOf(n), "f", std::string(500 + n, 'x'));
    addPage(idOf(n), content);
  }
  settle();
  std::set<std::string> deleted;
  int killed = 0;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // A edits twelve pages, three of which it deletes after B's killed pull.
    useDevice("A");
    std::vector<std::string> edited;
    for (int k = 0; k < 12; ++k) {
      std::string id = idOf(round * 14 + k);
      editPage(id, Json{{"n", "A" + std::to_string(round)}, {"k", k}});
      edited.push_back(id);
    }
    runOn("A");
    std::uniform_int_distribution<std::size_t> moment(1, 18);
    if (runKilledChild(moment(random), "B")) ++killed;
    useDevice("A");
    run([&edited]() -> Task<void> {
      for (std::size_t k = 0; k < 3; ++k) co_await deletePageDB(edited[k * 4]);
    });
    for (std::size_t k = 0; k < 3; ++k) deleted.insert(edited[k * 4]);
    runOn("A");

    std::size_t before = store->log().size();
    runOn("B");
    std::vector<std::string> records;
    for (std::size_t i = before; i < store->log().size(); ++i) {
      const std::string& op = store->log()[i];
      if (op.rfind("updateFile " + key("pages/"), 0) == 0) records.push_back(op);
    }
    EXPECT_TRUE(records.empty()) << records.size() << " page records written by B, first " << records.front();
    runOn("A");
    for (const char* name : {"A", "B"}) {
      useDevice(name);
      for (const std::string& id : deleted) EXPECT_FALSE(page(id)) << name << " has the deleted " << id;
      EXPECT_EQ(pages().size(), kPages - deleted.size()) << name;
    }
    if (HasFailure()) break;
  }
  EXPECT_GT(killed, 0);
  expectConverged();
}

}  // namespace
}  // namespace vellari::test
