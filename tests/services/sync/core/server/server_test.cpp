/*
 * Runs the sync server service against a fake directory store and, for assets, against WebDAV
 * servers too. A save turns a model into JSON, seals it and hands it to the account's channel
 * under the user's folder; a read goes the same way back, and the manifest skips the sealing.
 * Tests reach past the service to put, cut or read raw files in the store, then check the value or
 * the code and data of the AppException. A service binds to an account, secret and channel, so
 * tests build a fresh one where earlier calls must not count.
 */
#include "services/sync/core/server/server.h"

#include "net/http_client.h"
#include "net/upload_source.h"
#include "plugins/common/provider_http.h"
#include "plugins/webdav/webdav_channel.h"
#include "services/database/user.h"
#include "support/deep_json.h"
#include "support/test_peers.h"
#include "utils/shared_perf.h"
#include "services/sync/core/server/server_test_support.h"

#include <filesystem>
#include <fstream>
#include <functional>

namespace vellari {
namespace {

namespace fs = std::filesystem;
using test::appErrorOf;
using test::keysOf;

// Must equal the secret that addFakeAccount stores, or envelopes made by sealJson and sealBytes
// would not open in the service.
constexpr const char* kSecret = "abcdefghijklmnop";
// The folder of user u1, the account that SetUp adds; tests build raw store keys from it.
constexpr const char* kBase = "vellari/DATA/u1";

using test::bytesOf;

// The service is a member and so is constructed before SetUp adds the account; it has to look the
// account up when an operation runs. The sealing helpers use a crypto service of their own, which
// keeps them apart from state that the tested service holds.
class SyncServerServiceTest : public test::SyncServerTest {
 protected:
  void SetUp() override {
    test::SyncServerTest::SetUp();
    addFakeAccount("u1");
  }

  // An envelope written the way another device with `secret` writes it.
  Bytes sealJson(Json value, std::string secret = kSecret) {
    return test::run([value, secret]() -> Task<Bytes> {
      SyncServerCryptoService crypto([secret]() -> Task<std::string> { co_return secret; });
      co_return co_await crypto.encryptJson(value);
    });
  }
  // Seals text exactly as given. sealJson cannot produce odd spacing or a number such as 1e999,
  // because it starts from a JSON value.
  Bytes sealBytes(Bytes plain) {
    return test::run([plain]() -> Task<Bytes> {
      SyncServerCryptoService crypto([]() -> Task<std::string> { co_return std::string(kSecret); });
      co_return co_await crypto.encryptBytes(plain);
    });
  }
  // A tmp directory that was never made counts as having no leftovers.
  std::vector<std::string> temporaryLeftovers() {
    std::vector<std::string> out;
    if (!fs::exists(appSupport() / "tmp")) return out;
    for (const auto& e : fs::directory_iterator(appSupport() / "tmp")) out.push_back(e.path().filename());
    return out;
  }
  // The path is the one savePageAsset reads, so the content given here is what gets uploaded.
  void writeLocalAsset(const std::string& pageId, const std::string& assetId, const std::string& content) {
    fs::path dir = appSupport() / "DATA" / "u1" / "pages" / pageId / "assets";
    fs::create_directories(dir);
    std::ofstream(dir / assetId, std::ios::binary) << content;
  }

  // The service's channel made a WebDAV one on the peer whose variables
  // begin with `prefix` ("VELLARI_APACHE_DAV"), below a base folder of its
  // own; its configuration and provider.
  std::pair<Json, std::shared_ptr<const PathCloudDriveProvider>> syncToWebDav(const test::PeerEnv& env,
                                                                             const std::string& prefix) {
    const Json config = {{"endpoint", env[prefix + "_URL"]},
                         {"username", env[prefix + "_USER"]},
                         {"password", env[prefix + "_PASSWORD"]},
                         {"baseDir", test::uniqueBucketName()}};
    auto provider = std::make_shared<const PathCloudDriveProvider>(webDavProvider());
    // The old registration for this origin is destroyed before its successor is made. Assigning
    // alone would construct the new one first and destroy the old one after it.
    registration.reset();
    registration = std::make_unique<test::ScopedChannelBuilder>(
        std::string(test::kFakeDirOrigin), [config, provider](const ChannelBuildArgs& args) -> std::shared_ptr<BaseChannel> {
          // The account record stays as it is: its origin still leads here, and the captured
          // config is used in place of the one in the arguments.
          return std::make_shared<PathCloudDriveChannel>(config, args.origin, args.accountId, provider);
        });
    // The pair lets a test build a second channel to the same folder and read what the service
    // stored.
    return {config, provider};
  }

  SyncServerService service;
};

TEST_F(SyncServerServiceTest, FilesRoundTripEncryptedExceptTheManifest) {
  auto& s = service;
  SnapshotStateModel snap{{{"p1", "2026-01-02 03:04:05"}}, "1"};
  FolderModel folder;
  folder.id = "f1";
  folder.uid = "u1";
  folder.title = "Work";
  folder.ctime = folder.utime = "2026-01-01 00:00:00";
  PageModel page;
  page.id = "p1";
  page.uid = "u1";
  page.type = "doc";
  page.content = Json{{"t", "hello"}};
  page.content_snapshot = Json{{"t", "base"}};
  page.ctime = page.utime = "2026-01-01 00:00:00";
  // savePageAsset uploads from this local file, so it must exist before the saves run.
  writeLocalAsset("p1", "a1", "asset bytes");

  std::vector<FolderModel> folders0{folder};
  std::vector<Json> widgets0{Json{{"id", "w1"}, {"n", 1}}};
  SyncManifest manifest0(3, "2026-01-02 00:00:00");
  test::run([&]() -> Task<void> {
    co_await s.saveSyncManifest(manifest0);
    co_await s.savePageSnapshot(snap);
    co_await s.saveFolderData(folders0);
    co_await s.saveWidgetData(widgets0);
    co_await s.savePageData(page);
    co_await s.savePageAsset("p1", "a1");
  });
  EXPECT_EQ(page.content_snapshot, (Json{{"t", "base"}}));  // the caller's page is unchanged

  auto manifestFile = store->read(std::string(kBase) + "/snapshots/manifest.json");
  ASSERT_TRUE(manifestFile);
  // Compared as text, so the member order and spacing of the manifest are part of the check.
  EXPECT_EQ(std::string(manifestFile->begin(), manifestFile->end()), R"({"version":3,"updatedAt":"2026-01-02 00:00:00"})");
  for (const char* key : {"/snapshots/pages.json", "/folders/folder.json", "/widgets/widget.json", "/pages/p1/data.json"}) {
    auto raw = store->read(std::string(kBase) + key);
    ASSERT_TRUE(raw) << key;
    EXPECT_EQ(std::string(raw->begin(), raw->begin() + 4), "VSYN") << key;
  }
  auto assetRaw = store->read(std::string(kBase) + "/pages/p1/assets/a1");
  ASSERT_TRUE(assetRaw);
  // The plain text is 11 bytes and masking keeps the length, so unmasked content would show up in
  // exactly the last 11.
  EXPECT_EQ(std::string(assetRaw->end() - 11, assetRaw->end()).find("asset bytes"), std::string::npos);

  auto manifest = test::run([&]() -> Task<std::optional<SyncManifest>> { co_return co_await s.getSyncManifest(); });
  EXPECT_EQ(manifest, SyncManifest(3, "2026-01-02 00:00:00"));
  EXPECT_EQ(test::run([&]() -> Task<SnapshotStateModel> { co_return co_await s.getPageSnapshot(); }), snap);
  auto folders = test::run([&]() -> Task<std::vector<FolderModel>> { co_return co_await s.getFolderData(); });
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(folders[0].title, "Work");
  auto widgets = test::run([&]() -> Task<std::vector<Json>> { co_return co_await s.getWidgetData(); });
  EXPECT_EQ(Json(widgets).dump(), R"([{"id":"w1","n":1}])");
  auto data = test::run([&]() -> Task<std::optional<Json>> { co_return co_await s.getPageData("p1"); });
  ASSERT_TRUE(data);
  // savePageData stores null in place of the base copy, while the caller's page still holds its
  // own.
  EXPECT_TRUE((*data)["content_snapshot"].is_null());
  EXPECT_EQ((*data)["content"]["t"], "hello");
  auto asset = test::run([&]() -> Task<std::optional<Bytes>> { co_return co_await s.getPageAsset("p1", "a1"); });
  EXPECT_EQ(asset, bytesOf("asset bytes"));
  EXPECT_TRUE(temporaryLeftovers().empty());
}

// A run reads again the snapshot the run before it read or wrote: whatever
// was read or saved before, a snapshot reads as the target holds it now, and
// saving what the target holds writes nothing.
TEST_F(SyncServerServiceTest, ASnapshotReadsAsTheTargetHoldsItWhateverWasReadOrSavedBefore) {
  const std::string key = std::string(kBase) + "/snapshots/pages.json";
  const SnapshotStateModel saved{{{"a", "1"}, {"b", "2"}}, "1"};
  const SnapshotStateModel other{{{"a", "9"}}, "1"};
  auto read = [&] {
    // Each read uses a new service, so agreement cannot be owed to that object's own memory.
    SyncServerService s;
    return test::run([&s]() -> Task<SnapshotStateModel> { co_return co_await s.getPageSnapshot(); });
  };
  // Reads the snapshot, then saves `snapshot`: true when that wrote the file.
  auto readThenSave = [&](const SnapshotStateModel& snapshot) {
    SyncServerService s;
    const std::size_t before = store->log().size();
    test::run([&]() -> Task<void> {
      co_await s.getPageSnapshot();
      co_await s.savePageSnapshot(snapshot);
    });
    bool wrote = false;
    // Only log entries added since `before` count. The space in "updateFile " keeps
    // updateFileFromFile out of the match.
    for (std::size_t i = before; i < store->log().size(); ++i) wrote = wrote || store->log()[i].rfind("updateFile ", 0) == 0;
    return wrote;
  };
  test::run([&]() -> Task<void> { co_await service.savePageSnapshot(saved); });
  EXPECT_EQ(read(), saved);
  EXPECT_FALSE(readThenSave(saved));

  struct Case {
    const char* what;
    Bytes envelope;
    SnapshotStateModel reads;
    // Members in another order are other JSON: saving writes the file.
    bool savingWrites;
  };
  // The reordered file puts version first, and saving rewrites it although the values are equal;
  // the spaced file differs only in white space and is left alone. So equality is judged on the
  // JSON with its member order, not on the bytes.
  const Case cases[] = {
      {"another device's values", sealJson(other.toMap()), other, false},
      {"the same values with members in another order",
       sealBytes(bytesOf(R"({ "version": "1", "snapshots": [{"utime":"1","id":"a"}, {"id":"b","utime":"2"}] })")),
       saved, true},
      {"the same values with spaces", sealBytes(bytesOf(R"({"snapshots": [{"id": "a", "utime": "1"}, {"id": "b", "utime": "2"}], "version": "1"})")),
       saved, false},
      {"the saved text again", sealBytes(bytesOf(saved.toJson())), saved, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    store->put(key, c.envelope);
    EXPECT_EQ(read(), c.reads);
    // The second read follows one that may have been remembered, and must give the same answer.
    EXPECT_EQ(read(), c.reads);
    EXPECT_EQ(readThenSave(c.reads), c.savingWrites);
    EXPECT_EQ(read(), c.reads);
    // What this device saves is what the next read finds.
    readThenSave(saved);
    EXPECT_EQ(read(), saved);
    // The target now holds `saved` again, so the next case starts from the same state.
    EXPECT_FALSE(readThenSave(saved));
  }
}

// The two forms treat a missing file differently: readFolderSnapshot answers nullopt,
// getWidgetSnapshot an empty snapshot with version 1. A caller that must tell a target without the
// file from one with an empty snapshot needs the read form.
TEST_F(SyncServerServiceTest, AbsentFilesAreNotEmptyOnes) {
  auto& s = service;
  auto absent = test::run([&]() -> Task<std::optional<SnapshotStateModel>> { co_return co_await s.readFolderSnapshot(); });
  EXPECT_FALSE(absent.has_value());
  auto fallback = test::run([&]() -> Task<SnapshotStateModel> { co_return co_await s.getWidgetSnapshot(); });
  EXPECT_TRUE(fallback.snapshots.empty());
  EXPECT_EQ(fallback.version, "1");
  EXPECT_FALSE(test::run([&]() -> Task<std::optional<SyncManifest>> { co_return co_await s.getSyncManifest(); }));
  EXPECT_FALSE(test::run([&]() -> Task<std::optional<Json>> { co_return co_await s.getPageData("p1"); }));
  EXPECT_FALSE(test::run([&]() -> Task<std::optional<Bytes>> { co_return co_await s.getPageAsset("p1", "a1"); }));
  EXPECT_TRUE(test::run([&]() -> Task<std::vector<FolderModel>> { co_return co_await s.getFolderData(); }).empty());
  EXPECT_TRUE(test::run([&]() -> Task<std::vector<Json>> { co_return co_await s.getWidgetData(); }).empty());

  // A snapshot that exists with no items is present.
  test::run([&]() -> Task<void> { SnapshotStateModel none;
    co_await s.saveFolderSnapshot(none); });
  auto empty = test::run([&]() -> Task<std::optional<SnapshotStateModel>> { co_return co_await s.readFolderSnapshot(); });
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->snapshots.empty());
  // A false "missing" of the target shows as absent, once.
  store->missingOnce(std::string(kBase) + "/snapshots/folder.json");
  // The first read meets the store's one false answer and reports absent; the second finds the
  // file, so the absence was not kept.
  EXPECT_FALSE(test::run([&]() -> Task<std::optional<SnapshotStateModel>> { co_return co_await s.readFolderSnapshot(); }));
  EXPECT_TRUE(test::run([&]() -> Task<std::optional<SnapshotStateModel>> { co_return co_await s.readFolderSnapshot(); }));
}

TEST_F(SyncServerServiceTest, MalformedFilesMapToPayloadCorruptedAndDecryptCodes) {
  const std::string folderKey = std::string(kBase) + "/folders/folder.json";
  const std::string pageKey = std::string(kBase) + "/pages/p1/data.json";
  const std::string manifestKey = std::string(kBase) + "/snapshots/manifest.json";
  const std::string snapKey = std::string(kBase) + "/snapshots/pages.json";

  // An empty data list is a valid file; the case below without a data member is not.
  store->put(folderKey, sealJson(Json{{"data", Json::array()}}));
  EXPECT_TRUE(test::run([&]() -> Task<std::vector<FolderModel>> { co_return co_await service.getFolderData(); }).empty());

  // `code` tells the kind of fault and `operation` the step that found it. Faults in opening or
  // parsing a sealed file are reported by decryptJson, a wrong shape inside it by the operation
  // for that file, and manifest faults by getSyncManifest, since the manifest is not sealed.
  struct Case {
    std::string key;
    Bytes content;
    std::function<Task<void>(SyncServerService&)> read;
    std::string code, operation;
    // The sealed files report their size; the plain manifest reports the channel's origin instead.
    bool hasByteLength;
  };
  auto readPage = [](SyncServerService& s) -> Task<void> { co_await s.getPageData("p1"); };
  auto readFolders = [](SyncServerService& s) -> Task<void> { co_await s.getFolderData(); };
  auto readManifest = [](SyncServerService& s) -> Task<void> { co_await s.getSyncManifest(); };
  auto readSnap = [](SyncServerService& s) -> Task<void> { co_await s.readPageSnapshot(); };
  // A correctly sealed list is a payload error, bytes that are no envelope are a corrupted file,
  // and an envelope under another secret is a decrypt error.
  std::vector<Case> cases = {
      {pageKey, sealJson(Json::array({1, 2})), readPage, "sync_remote_payload_err", "decryptJson", true},
      {pageKey, bytesOf("not an envelope"), readPage, "sync_remote_file_corrupted", "decryptJson", true},
      {pageKey, sealJson(Json{{"x", 1}}, "anotherSecret123"), readPage, "sync_decrypt_err", "decryptJson", true},
      {folderKey, sealJson(Json{{"items", Json::array()}}), readFolders, "sync_remote_file_corrupted", "getFolderData", true},
      {snapKey, sealJson(Json{{"version", "1"}}), readSnap, "sync_remote_file_corrupted", "getPageSnapshot", true},
      {manifestKey, bytesOf("42"), readManifest, "sync_remote_file_corrupted", "getSyncManifest", false},
      {manifestKey, bytesOf("{not json"), readManifest, "sync_remote_file_corrupted", "getSyncManifest", false},
      // Files nested far deeper than any record, and numbers beyond range.
      {manifestKey, bytesOf(test::deepArrayText(60000)), readManifest, "sync_remote_file_corrupted", "getSyncManifest", false},
      {manifestKey, bytesOf(R"({"version":)" + test::deepArrayText(60000) + "}"), readManifest,
       "sync_remote_file_corrupted", "getSyncManifest", false},
      {manifestKey, bytesOf("1e777"), readManifest, "sync_remote_file_corrupted", "getSyncManifest", false},
      {pageKey, sealBytes(bytesOf(R"({"content":)" + test::deepArrayText(60000) + "}")), readPage,
       "sync_remote_file_corrupted", "decryptJson", true},
      {snapKey, sealBytes(bytesOf(R"({"version":1e999})")), readSnap, "sync_remote_file_corrupted", "decryptJson", true},
  };
  for (auto& c : cases) {
    store->put(c.key, c.content);
    // A service of its own for each case, so nothing an earlier one holds can influence this read.
    SyncServerService fresh;
    auto read = c.read;
    AppException e = appErrorOf([&fresh, read]() -> Task<void> { co_await read(fresh); });
    EXPECT_EQ(e.code(), c.code) << c.operation << " " << c.key;
    ASSERT_TRUE(e.data());
    const Json& d = *e.data();
    EXPECT_EQ(d["operation"], c.operation);
    EXPECT_EQ(d["path"], c.key);
    EXPECT_EQ(d.contains("byteLength"), c.hasByteLength) << d.dump();
    // The length is that of the stored envelope, not of the text inside it.
    if (c.hasByteLength) EXPECT_EQ(d["byteLength"], c.content.size());
    EXPECT_EQ(d.contains("origin"), !c.hasByteLength) << d.dump();
    // The cause is expected as the last member, so the order in which the data is filled matters.
    EXPECT_EQ(keysOf(d).back(), "cause");
    store->put(c.key, Bytes{});
    fs::remove(store->fileOf(c.key));
  }
}

TEST_F(SyncServerServiceTest, ChannelFailureKeepsTheChannelsCodeAndValues) {
  store->failPath(std::string(kBase) + "/snapshots/widget.json",
                  [] { return test::httpStatusError(401, "denied"); }, "updateFile");
  AppException e = appErrorOf([&]() -> Task<void> { SnapshotStateModel none;
    co_await service.saveWidgetSnapshot(none); });
  // A 401 is translated to a code of its own, and the status and response body stay in the data
  // for the caller.
  EXPECT_EQ(e.code(), "unauthorized");
  const Json& d = *e.data();
  EXPECT_EQ(keysOf(d), (std::vector<std::string>{"operation", "path", "origin", "cause", "uid", "statusCode", "response"}));
  EXPECT_EQ(d["operation"], "updateFile");
  EXPECT_EQ(d["origin"], test::kFakeDirOrigin);
  EXPECT_EQ(d["uid"], "u1");
  EXPECT_EQ(d["statusCode"], 401);
  EXPECT_EQ(d["response"], "denied");
  EXPECT_EQ(d.dump().find("QUERYSECRET"), std::string::npos);

  // Any other failure of a read is a service error, with the origin.
  store->failNth(1, [] { return std::make_exception_ptr(std::runtime_error("disk gone")); });
  AppException other = appErrorOf([&]() -> Task<void> { co_await service.getWidgetData(); });
  // A plain runtime_error carries no status to translate, so the generic service code is used.
  EXPECT_EQ(other.code(), "sync_remote_service_err");
  EXPECT_EQ((*other.data())["operation"], "getFile");
}

TEST_F(SyncServerServiceTest, AssetUploadCleansUpItsTemporaryDirectory) {
  // No local file: an encrypt error without byteLength, and nothing left behind.
  AppException missing = appErrorOf([&]() -> Task<void> { co_await service.savePageAsset("p1", "gone"); });
  // The file is missing locally, so the failure falls in the encrypting step, not in the upload.
  EXPECT_EQ(missing.code(), "sync_encrypt_err");
  EXPECT_EQ(keysOf(*missing.data()), (std::vector<std::string>{"operation", "path", "origin", "cause"}));
  EXPECT_EQ((*missing.data())["operation"], "saveEncryptedAsset");
  EXPECT_TRUE(temporaryLeftovers().empty());

  // A failing upload: the channel's code, the local length, nothing left behind.
  writeLocalAsset("p1", "a1", "12345");
  store->failNth(1, [] { return test::httpStatusError(500, "boom"); });
  AppException upload = appErrorOf([&]() -> Task<void> { co_await service.savePageAsset("p1", "a1"); });
  EXPECT_EQ(upload.code(), "sync_remote_service_err");
  // 5 is the length of the local file "12345", not the 28 bytes of its envelope.
  EXPECT_EQ((*upload.data())["byteLength"], 5);
  EXPECT_EQ((*upload.data())["operation"], "updateFileFromFile");
  EXPECT_TRUE(temporaryLeftovers().empty());

  // An asset stored in the data envelope still reads.
  store->put(std::string(kBase) + "/pages/p1/assets/a2", sealBytes(bytesOf("old form")));
  auto old = test::run([&]() -> Task<std::optional<Bytes>> { co_return co_await service.getPageAsset("p1", "a2"); });
  EXPECT_EQ(old, bytesOf("old form"));

  // A truncated upload does not decrypt.
  store->truncateUpload(std::string(kBase) + "/pages/p1/assets/a1", 10);
  // The save throws nothing although only 10 bytes are kept; the damage shows when the asset is
  // read, because 10 bytes are fewer than the 23-byte header.
  test::run([&]() -> Task<void> { co_await service.savePageAsset("p1", "a1"); });
  AppException cut = appErrorOf([&]() -> Task<void> { co_await service.getPageAsset("p1", "a1"); });
  EXPECT_EQ(cut.code(), "sync_remote_file_corrupted") << "ten bytes of an asset envelope are a format error";
  EXPECT_EQ((*cut.data())["operation"], "decryptAsset");
}

// Through a real channel (WebDAV on Apache), a page file is masked while it
// is sent: no masked copy is ever on disk (the temporary directory is empty
// at every request), and the target holds byte for byte the envelope that
// masking into a temporary file writes with the same nonce, for sizes below
// and above the whole-cipher limit and across the read pieces.
TEST_F(SyncServerServiceTest, AnAssetIsMaskedWhileItIsSentWithoutATemporaryCopy) {
  // The macro brings `env` into scope, which holds the peer's address and login.
  VELLARI_REQUIRE_PEER(env, "apache");
  const auto target = syncToWebDav(env, "VELLARI_APACHE_DAV");
  const Json& config = target.first;
  const std::shared_ptr<const PathCloudDriveProvider>& provider = target.second;
  auto seenInTemp = std::make_shared<std::vector<std::string>>();
  const fs::path temp = appSupport() / "tmp";
  HttpInterceptFn look = [seenInTemp, temp](HttpRequest request, HttpChain chain) -> Task<HttpResponse> {
    // Lists the directory before the request goes on, so a masked copy written for this upload
    // would still be there to see.
    for (const auto& e : fs::directory_iterator(temp)) seenInTemp->push_back(e.path().filename().string());
    HttpResponse response = co_await chain.proceed(std::move(request));
    co_return response;
  };
  // The interceptor is set for provider requests at large, not for one channel, so the previous
  // one is kept and put back at the end.
  auto previous = setProviderHttpInterceptor(makeInterceptor(std::move(look)));

  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{70001}, std::size_t{(3u << 20) + 5}}) {
    SCOPED_TRACE(size);
    std::string content(size, '\0');
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>(i * 13 + i / 1001);
    const std::string assetId = "a" + std::to_string(size);
    writeLocalAsset("p1", assetId, content);
    bool kept = test::run([&]() -> Task<bool> {
      bool ok = co_await service.savePageAsset("p1", assetId);
      co_return ok;
    });
    EXPECT_TRUE(kept);
    // Reads through a second channel built by hand: the service would open the envelope, and the
    // test needs the raw bytes.
    ChannelFile stored = test::run([&]() -> Task<ChannelFile> {
      std::shared_ptr<BaseChannel> channel =
          std::make_shared<PathCloudDriveChannel>(config, std::string(test::kFakeDirOrigin), "u1", provider);
      std::string key = std::string(kBase) + "/pages/p1/assets/" + assetId;
      ChannelFile f = co_await channel->getFile(key, ChannelResponseType::bytes);
      co_return f;
    });
    ASSERT_TRUE(std::holds_alternative<Bytes>(stored));
    const Bytes& envelope = std::get<Bytes>(stored);
    ASSERT_EQ(envelope.size(), size + 23);
    // The nonce sits in bytes 11 to 22 of the header. The upload chose it by itself, so it must be
    // taken from the stored file to repeat the masking.
    std::array<std::uint8_t, 12> nonce{};
    std::copy(envelope.begin() + 11, envelope.begin() + 23, nonce.begin());
    const std::string local = (appSupport() / "DATA" / "u1" / "pages" / "p1" / "assets" / assetId).string();
    std::string written = test::run([&]() -> Task<std::string> {
      SyncServerCryptoService crypto([]() -> Task<std::string> { co_return std::string(kSecret); });
      std::string out = co_await crypto.obfuscateAssetFileToTemporaryFile(local, nonce);
      co_return out;
    });
    std::ifstream in(written, std::ios::binary);
    const Bytes expected((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    fs::remove_all(fs::path(written).parent_path());
    EXPECT_TRUE(envelope == expected);
    auto back = test::run([&]() -> Task<std::optional<Bytes>> {
      std::optional<Bytes> b = co_await service.getPageAsset("p1", assetId);
      co_return b;
    });
    ASSERT_TRUE(back);
    EXPECT_EQ(std::string(back->begin(), back->end()), content);
  }
  setProviderHttpInterceptor(previous);
  // One vector serves all four uploads: a single entry would mean that a file lay in the directory
  // during some request.
  EXPECT_EQ(*seenInTemp, std::vector<std::string>{});
}

// A WebDAV server's copy of an uploaded file is checked with one ranged GET
// whatever its size: both ends of a larger file in one request, a file no
// longer than the two ends read whole (one byte past it asked too). A server
// that kept the file short, cut or longer than sent (here the body it
// received was changed on the way, while it answered success) leaves the
// file unconfirmed; as sent, it is confirmed.
struct CheckedDav {
  // `peer` selects the server and names the test instance; `prefix` begins the names of its
  // environment variables.
  const char* peer;
  const char* prefix;
};

class SyncServerWebDavCheckTest : public SyncServerServiceTest, public ::testing::WithParamInterface<CheckedDav> {};

TEST_P(SyncServerWebDavCheckTest, AnUploadIsCheckedWithOneReadAndAFileNotKeptAsSentIsNotConfirmed) {
  const CheckedDav& p = GetParam();
  VELLARI_REQUIRE_PEER(env, p.peer);
  syncToWebDav(env, p.prefix);
  // What the server is sent instead of the PUT's body, and the Range header
  // of every GET.
  struct Seen {
    // An empty function means that the body goes through untouched.
    std::function<std::string(std::string)> change;
    std::vector<std::string> gets;
  };
  auto seen = std::make_shared<Seen>();
  HttpInterceptFn alter = [seen](HttpRequest request, HttpChain chain) -> Task<HttpResponse> {
    // A GET without a Range header is logged as "(whole)", so a full download would fail the
    // comparison below.
    if (request.method == "GET") seen->gets.push_back(request.headers.get("range").value_or("(whole)"));
    // Only an upload taken from a file is altered; a PUT with another body, or a case without a
    // change, passes as it is.
    if (auto* file = std::get_if<FileBody>(&request.body); file && request.method == "PUT" && seen->change) {
      UploadReader reader(file->source);
      std::string body = seen->change(reader.readExactly(0, static_cast<std::size_t>(reader.size())));
      // The length header has to follow the altered body, or it would promise more or fewer bytes
      // than are sent.
      request.headers.set("content-length", std::to_string(body.size()));
      request.body = std::make_shared<const std::string>(std::move(body));
    }
    HttpResponse response = co_await chain.proceed(std::move(request));
    co_return response;
  };
  auto previous = setProviderHttpInterceptor(makeInterceptor(std::move(alter)));

  struct Change {
    const char* name;
    std::function<std::string(std::string)> change;
    bool confirmed;
  };
  const Change changes[] = {
      {"as sent", nullptr, true},
      {"one byte short", [](std::string b) { return b.substr(0, b.size() - 1); }, false},
      {"cut to 1000 bytes", [](std::string b) { return b.substr(0, 1000); }, false},
      {"one byte longer", [](std::string b) { return b + "x"; }, false},
      {"a byte changed at the end", [](std::string b) { b.back() ^= 1; return b; }, false},
  };
  // The envelope is the file and 23 bytes; the two ends are 4096 bytes each.
  for (std::size_t size : {std::size_t{5000}, std::size_t{300000}}) {
    // For 5000 bytes, 5023 are sent and the range is 0-5023, one past the last index 5022, so a
    // longer copy gives itself away. For 300000 bytes, 300023 are sent and the ranges are 0-4095
    // and 295927-300023, again one index past the end.
    const std::uint64_t sent = size + 23;
    const std::string expectedRange =
        size <= 8192 ? "bytes=0-" + std::to_string(sent)
                     : "bytes=0-4095," + std::to_string(sent - 4096) + "-" + std::to_string(sent);
    for (const Change& c : changes) {
      SCOPED_TRACE(std::to_string(size) + " " + c.name);
      // The index of the case goes into the name, so each upload makes a new file and an earlier
      // copy cannot be mistaken for it.
      const std::string assetId = "a" + std::to_string(size) + "-" + std::to_string(&c - changes);
      writeLocalAsset("p1", assetId, std::string(size, 'z'));
      seen->change = c.change;
      seen->gets.clear();
      bool kept = test::run([&]() -> Task<bool> {
        bool ok = co_await service.savePageAsset("p1", assetId);
        co_return ok;
      });
      // A copy that differs yields false, not an exception.
      EXPECT_EQ(kept, c.confirmed);
      // Exactly one GET, whether or not the copy is confirmed.
      EXPECT_EQ(seen->gets, std::vector<std::string>{expectedRange});
    }
  }
  setProviderHttpInterceptor(previous);
}

// The generator makes the peer part of the test name, so peers must differ from each other and
// hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Peers, SyncServerWebDavCheckTest,
                         ::testing::Values(CheckedDav{"apache", "VELLARI_APACHE_DAV"},
                                           CheckedDav{"rclone", "VELLARI_RCLONE_DAV"}),
                         [](const auto& info) { return std::string(info.param.peer); });

// An attached file brought straight into its local file ends as
// getPageAsset's bytes, or fails as getPageAsset fails; a failure or a
// missing file leaves the local file as it was and no temporary file beside
// it.
TEST_F(SyncServerServiceTest, AnAssetDownloadedIntoItsFileMatchesTheWholeFileRead) {
  writeLocalAsset("p1", "masked", std::string(300000, 'm') + "end");
  writeLocalAsset("p1", "cut", "0123456789abcdef");
  // Several MiB: the file is written by its own thread while the body comes.
  std::string large((5u << 20) + 3, '\0');
  // The shifted term changes the pattern in each MiB, so stretches swapped between them would not
  // go unnoticed.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>((i * 131) ^ (i >> 20));
  writeLocalAsset("p1", "large", large);
  test::run([&]() -> Task<void> {
    co_await service.savePageAsset("p1", "masked");
    co_await service.savePageAsset("p1", "cut");
    co_await service.savePageAsset("p1", "large");
  });
  const std::string cutKey = std::string(kBase) + "/pages/p1/assets/cut";
  auto stored = store->read(cutKey);
  ASSERT_TRUE(stored);
  // Ten bytes are fewer than the 23-byte header, so this asset fails by its form; the tampered one
  // below has a valid form and fails authentication.
  store->put(cutKey, Bytes(stored->begin(), stored->begin() + 10));
  store->put(std::string(kBase) + "/pages/p1/assets/sealed", sealBytes(bytesOf("old form")));
  Bytes tampered = sealBytes(bytesOf("old form"));
  tampered.back() ^= 1;
  store->put(std::string(kBase) + "/pages/p1/assets/tampered", tampered);

  // A directory outside the account's data, so the listing below holds only the target and what
  // the download made.
  const fs::path dir = appSupport() / "elsewhere";
  fs::create_directories(dir);
  struct Case {
    std::string assetId;
    bool failChannel;
  };
  const Case cases[] = {{"masked", false}, {"sealed", false}, {"cut", false},   {"tampered", false},
                        {"absent", false}, {"masked", true},  {"large", false}, {"large", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.assetId + (c.failChannel ? " with a failing channel" : ""));
    // Folds a result into one string: "file " and the content, "absent", or "failed " with code,
    // operation and byteLength. Comparing two strings then shows that both ways of reading agree
    // in value and in failure.
    auto outcome = [&](auto read) {
      // Armed again for each read, since the whole-file read uses up the first failure and the
      // download needs its own.
      if (c.failChannel) store->failNth(1, [] { return test::httpStatusError(500, "boom"); });
      try {
        std::optional<std::string> got = test::run(read);
        return got ? "file " + *got : std::string("absent");
      } catch (const AppException& e) {
        // A member the failure's data does not hold reads as null.
        auto member = [&e](const char* key) {
          const auto& data = *e.data();
          return data.is_object() && data.contains(key) ? data.at(key).dump() : std::string("null");
        };
        return "failed " + e.code() + " " + (e.data() ? member("operation") + " " + member("byteLength") : std::string());
      }
    };
    const std::string whole = outcome([&]() -> Task<std::optional<std::string>> {
      std::optional<Bytes> bytes = co_await service.getPageAsset("p1", c.assetId);
      if (!bytes) co_return std::nullopt;
      co_return std::string(bytes->begin(), bytes->end());
    });
    const fs::path target = dir / c.assetId;
    // The target exists beforehand with known content, so a failed or absent download can be shown
    // to leave it alone.
    std::ofstream(target, std::ios::binary | std::ios::trunc) << "before";
    const std::string streamed = outcome([&]() -> Task<std::optional<std::string>> {
      bool found = co_await service.downloadPageAsset("p1", c.assetId, target.string());
      if (!found) co_return std::nullopt;
      std::ifstream in(target, std::ios::binary);
      co_return std::string(std::istreambuf_iterator<char>(in), {});
    });
    // EXPECT_TRUE and the cut to 80 characters keep several MiB of content out of a failure's
    // message.
    EXPECT_TRUE(streamed == whole) << streamed.substr(0, 80) << " / " << whole.substr(0, 80);
    // Any outcome but a file, absence included, must leave the old content.
    if (streamed.rfind("file ", 0) != 0) {
      std::ifstream in(target, std::ios::binary);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "before");
    }
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{c.assetId}) << "a temporary file was left beside it";
    // The listing expects one name, so this target must go before the next case.
    fs::remove(target);
  }
}

TEST_F(SyncServerServiceTest, DeletesAreRepeatableAndStayInsideTheirDirectory) {
  // p10 and u10 begin with the names p1 and u1; a delete that matched by text prefix and not by
  // folder would take them too.
  for (const char* k : {"vellari/DATA/u1/pages/p1/data.json", "vellari/DATA/u1/pages/p1/assets/a",
                        "vellari/DATA/u1/pages/p10/assets/b", "vellari/DATA/u1/snapshots/manifest.json",
                        "vellari/DATA/u10/snapshots/manifest.json"})
    store->put(k, std::string("x"));
  test::run([&]() -> Task<void> {
    co_await service.deletePageData("p1");
    co_await service.deletePageData("p1");
    co_await service.deletePageAsset("p1", "a");
    co_await service.deletePageAsset("p1", "a");
    co_await service.deletePageAssets("p1");
  });
  EXPECT_EQ(store->keys(), (std::vector<std::string>{"vellari/DATA/u1/pages/p10/assets/b",
                                                     "vellari/DATA/u1/snapshots/manifest.json",
                                                     "vellari/DATA/u10/snapshots/manifest.json"}));
  test::run([&]() -> Task<void> { co_await service.clearServerData(); });
  EXPECT_EQ(store->keys(), (std::vector<std::string>{"vellari/DATA/u10/snapshots/manifest.json"}));
  EXPECT_EQ(store->log().back(), "removeDir vellari/DATA/u1");
}

TEST_F(SyncServerServiceTest, IdsFromTheTargetMustBeSingleNames) {
  // Joined into a path, these ids would leave the folder, name the folder itself or split into two
  // names.
  for (const char* id : {"..", "../u2", "a/b", "", "."}) {
    std::string bad = id;
    EXPECT_EQ(appErrorOf([&, bad]() -> Task<void> { co_await service.getPageData(bad); }).code(), "invalid_path_component");
    EXPECT_EQ(appErrorOf([&, bad]() -> Task<void> { co_await service.deletePageAssets(bad); }).code(), "invalid_path_component");
    EXPECT_EQ(appErrorOf([&, bad]() -> Task<void> { co_await service.getPageAsset("p1", bad); }).code(), "invalid_path_component");
    EXPECT_EQ(appErrorOf([&, bad]() -> Task<void> { co_await service.savePageAsset("p1", bad); }).code(), "invalid_path_component");
  }
  // An empty log shows that the ids were refused before an operation reached the target.
  EXPECT_TRUE(store->log().empty());
}

TEST_F(SyncServerServiceTest, ARunStopsBeforeWritingWhenItsAccountSecretOrChannelChanges) {
  // Both channels share origin and config, so a switch from c1 to c2 changes nothing but the id,
  // and that alone must stop the run.
  auto record = [](std::string uid, std::string secret, std::string channelId) {
    Json entries = Json::array({Json{{"id", "c1"}, {"origin", test::kFakeDirOrigin}, {"config", Json::object()}},
                                Json{{"id", "c2"}, {"origin", test::kFakeDirOrigin}, {"config", Json::object()}}});
    return Json{{"account_id", uid}, {"ctime", "t"}, {"utime", "t"}, {"info", {{"secret", secret}}},
                {"sync", {{"channel_id", channelId}}}, {"config", {{"sync_channels", entries}}}};
  };
  struct Case {
    std::string changed;
    std::string uid;
    Json record;
  };
  std::vector<Case> cases = {
      {"account", "u2", record("u2", kSecret, "c1")},
      {"secret", "u1", record("u1", "ponmlkjihgfedcba", "c1")},
      {"channel", "u1", record("u1", kSecret, "c2")},
  };
  for (auto& c : cases) {
    // Restores the account that the previous case changed; the next line empties the store, so
    // that a key found at the end was written by this case.
    addFakeAccount("u1");
    for (const auto& k : store->keys()) fs::remove(store->fileOf(k));
    SyncServerService run;
    // After the first operation of the run, the record or the current account changes.
    Json changedRecord = c.record;
    std::string uid = c.uid;
    store->between(1, [changedRecord, uid]() -> Task<void> {
      // The record is stored before the current uid moves to it, so the preference does not name a
      // user without a record.
      co_await insertUserDB(changedRecord);
      co_await setPrefStringValue("current_uid", uid);
    });
    // The manifest read is the first operation: it binds the run and then sets off the change. The
    // save after it has to notice the new state before writing.
    AppException e = appErrorOf([&]() -> Task<void> {
      co_await run.getSyncManifest();
      SnapshotStateModel none;
      co_await run.saveFolderSnapshot(none);
    });
    EXPECT_EQ(e.code(), "sync_target_changed") << c.changed;
    ASSERT_TRUE(e.data());
    EXPECT_EQ((*e.data())["changed"], c.changed);
    EXPECT_TRUE(e.message().has_value());
    EXPECT_TRUE(store->keys().empty()) << c.changed;
    // The error may say that the secret changed but must not carry the new secret.
    EXPECT_EQ(e.data()->dump().find("ponmlkjihgfedcba"), std::string::npos);
  }
  // Unchanged, a bound run works on.
  addFakeAccount("u1");
  SyncServerService run;
  test::run([&]() -> Task<void> {
    // bind may be called again: with nothing changed it does not fail.
    co_await run.bind();
    SnapshotStateModel none;
      co_await run.saveFolderSnapshot(none);
    co_await run.bind();
  });
  ASSERT_TRUE(run.binding());
  EXPECT_EQ(run.binding()->uid, "u1");
  EXPECT_EQ(run.binding()->targetChannelId, "c1");
  EXPECT_EQ(run.binding()->origin, test::kFakeDirOrigin);
}

}  // namespace
}  // namespace vellari

namespace vellari {
namespace {

// A target that answers a text where bytes were asked for.
class TextChannel : public test::FakeDirChannel {
 public:
  using FakeDirChannel::FakeDirChannel;
  // Ignores the requested kind, which is how a text reaches code that asked for bytes.
  Task<ChannelFile> getFile(std::string, std::optional<ChannelResponseType>) override { co_return Json("text"); }
};

TEST_F(SyncServerServiceTest, ContentThatIsNoBytesIsAPayloadError) {
  // A member cannot be captured by its name alone, so the lambda takes a local copy.
  auto shared = store;
  test::ScopedChannelBuilder reg(std::string("test_text"), [shared](const ChannelBuildArgs& a) -> std::shared_ptr<BaseChannel> {
    return std::make_shared<TextChannel>(a.config, a.origin, a.accountId, shared);
  });
  // Gives u1 a channel of the new origin; the service has not run yet, so it binds to this one.
  addAccount("u1", kSecret, Json::array({Json{{"id", "c1"}, {"origin", "test_text"}, {"config", Json::object()}}}));
  AppException e = appErrorOf([&]() -> Task<void> { co_await service.getPageData("p1"); });
  EXPECT_EQ(e.code(), "sync_remote_payload_err");
  // There is no byteLength here: the content never was bytes, so there is no size to report.
  EXPECT_EQ(keysOf(*e.data()), (std::vector<std::string>{"operation", "path", "origin", "cause"}));
  EXPECT_EQ((*e.data())["operation"], "getEncryptedBytes");
  EXPECT_EQ((*e.data())["cause"], "unexpected sync payload type: String");
}

}  // namespace
}  // namespace vellari
