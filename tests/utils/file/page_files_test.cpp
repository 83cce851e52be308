/*
 * Exercises the way a file travels from a picker, camera or path into a page's asset directory and
 * back out as bytes, plus copying images to the clipboard. The fixture stores one account with a
 * secret and one page, p1, and replaces the platform services by fakes whose answers a test sets
 * before the call and whose records it reads afterwards. Storing returns a JSON description whose
 * url can be given straight to the loader, so several tests store first and then load. The
 * loader's refusals appear as an empty result, while storing reports failure by throwing.
 */
#include "utils/file/page_files.h"

#include "components/webview/commands/commands_test_support.h"
#include "services/database/user.h"
#include "services/pathservice/local.h"
#include "support/core/fake_platform.h"
#include "support/core/fake_services.h"
#include "support/loopback_http_server.h"
#include "utils/file.h"
#include "utils/utils.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace vellari {
namespace {

namespace fs = std::filesystem;

// Stored in the user row and also passed directly to the cipher functions, so tests can open what
// the storing code sealed. Both uses must keep the same value.
constexpr const char* kSecret = "0123456789abcdef";

class PageFilesTest : public test::CommandsDbTest {
 protected:
  // The base runs first because the inserts below need its database. The user row carries the
  // secret under info, and page p1 belongs to that same account; StoringFailsWithoutPathOrPage
  // shows that a page of another account is not found.
  void SetUp() override {
    CommandsDbTest::SetUp();
    Json user = {{"account_id", "localuser"}, {"ctime", "1"}, {"utime", "1"}, {"info", {{"secret", kSecret}}}};
    test::run([user]() { return insertUserDB(user); });
    insertPage(makePage("p1", "localuser", std::nullopt, "Page"));
    auto fakes = test::installFakeServices();
    picker = fakes.filePicker;
    clipboard = fakes.clipboard;
    // A sibling of the app directory, not a child: with an app directory named app this is
    // app-picked. The file address test relies on these files lying outside the app directory.
    sources = appSupport().parent_path() / (appSupport().filename().string() + "-picked");
    fs::create_directories(sources);
  }
  void TearDown() override {
    // This directory is outside appSupport(), so the fixture removes it itself.
    fs::remove_all(sources);
    CommandsDbTest::TearDown();
  }

  std::string source(const std::string& name, const std::string& content) {
    auto path = sources / name;
    // The temporary stream closes at the end of this statement, so the content is on disk before
    // the path is returned. Reusing a name overwrites the earlier file.
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  }
  // Spells out the on-disk layout independently of the code under test. The account is fixed to
  // localuser, so files stored under another account are not found here.
  std::string assetPath(const std::string& pageId, const std::string& assetId) {
    return (appSupport() / "DATA" / "localuser" / "pages" / pageId / "assets" / assetId).string();
  }
  static std::optional<Bytes> load(std::string src, bool decrypt) {
    return test::run([src, decrypt]() { return loadImageBytes(src, decrypt); });
  }
  // Tells a load that returned nothing from one that returned zero bytes, which would both look
  // like an empty string otherwise.
  static std::string text(const std::optional<Bytes>& b) {
    return b ? std::string(b->begin(), b->end()) : std::string("<none>");
  }
  // Turns a throw into its text so a test can compare the exact message. The marker for success
  // differs from the expected messages, so a call that unexpectedly succeeds fails the comparison.
  static std::string failureOf(std::function<Task<Json>()> fn) {
    try {
      test::run(fn);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "<no failure>";
  }

  std::shared_ptr<test::FakeFilePicker> picker;
  std::shared_ptr<test::FakeClipboard> clipboard;
  fs::path sources;
};

TEST_F(PageFilesTest, StoredFileHasAFreshIdAndTheDescriptionInOrder) {
  std::string path = source("photo.PNG", "png-bytes");
  Json asset = test::run([path]() { return persistLocalFile("", 1234, "p1", path); });
  // Json keeps insertion order, so walking it yields the keys as they were written; comparing the
  // values alone would not notice a reordering.
  std::vector<std::string> keys;
  for (auto it = asset.begin(); it != asset.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "url", "filename", "filesize", "mimeType", "name", "size"}));
  std::string id = asset["id"];
  EXPECT_EQ(id.size(), 16u);
  EXPECT_EQ(asset["url"], "/_vellari_pagelocalfile?pageId=p1&assetId=" + id);
  EXPECT_EQ(asset["filename"], "photo.PNG");
  EXPECT_EQ(asset["name"], "photo.PNG");
  EXPECT_EQ(asset["mimeType"], "image/png");
  // The size reported for the source, not what was written.
  EXPECT_EQ(asset["filesize"], 1234);
  EXPECT_EQ(asset["size"], 1234);
  EXPECT_EQ(readFileIfExists(assetPath("p1", id)), "png-bytes");
  // Storing the same source again gives a second id, so the first asset is neither reused nor
  // replaced.
  Json again = test::run([path]() { return persistLocalFile("", 9, "p1", path); });
  EXPECT_NE(again["id"], asset["id"]);
}

TEST_F(PageFilesTest, EncryptedFileDiffersAndDecryptsBackWhenLoaded) {
  std::string content(3000, 'x');
  std::string path = source("notes.txt", content);
  // The last argument asks for encryption. The reported filesize stays at the 3000 bytes of the
  // source, whatever the sealed file measures.
  Json asset = test::run([path]() { return persistLocalFile("notes.txt", 3000, "p1", path, true); });
  auto stored = readFileIfExists(assetPath("p1", asset["id"]));
  ASSERT_TRUE(stored);
  EXPECT_NE(*stored, content);
  EXPECT_EQ(asset["filesize"], 3000);
  Bytes plain = fasterDecryptBytes(Bytes(stored->begin(), stored->end()), kSecret);
  EXPECT_EQ(std::string(plain.begin(), plain.end()), content);
  EXPECT_EQ(text(load(asset["url"], true)), content);
  // Without decryption the loader returns the stored bytes as they are, still sealed.
  EXPECT_EQ(text(load(asset["url"], false)), *stored);
}

TEST_F(PageFilesTest, StoringFailsWithoutPathOrPage) {
  // The file really exists, so the calls that pass this path can fail only on the page.
  std::string path = source("a.txt", "a");
  EXPECT_EQ(failureOf([]() { return persistLocalFile("a.txt", 1, "p1", ""); }), "Exception: file path not found");
  EXPECT_EQ(failureOf([path]() { return persistLocalFile("a.txt", 1, "nope", path); }), "Exception: page not found");
  EXPECT_EQ(failureOf([]() { return persistPickedFile("p1", PickedFile{std::nullopt, "a.txt", 1}); }),
            "Exception: file path not found");
  useAccount("someone-else");  // another account's page is not found either
  EXPECT_EQ(failureOf([path]() { return persistLocalFile("a.txt", 1, "p1", path); }), "Exception: page not found");
}

TEST_F(PageFilesTest, MimeTypeComesFromTheNameThenThePathThenTheFallback) {
  std::string typed = source("clip.mp4", "v");
  std::string bare = source("README", "r");
  struct Case {
    std::string name, path;
    std::optional<std::string> fallback;
    std::string mime;
  };
  // The name decides first. For clip, which has no extension, the .mp4 of the path is used; README
  // has none in either place, so the fallback applies, or an empty type when there is none.
  const std::vector<Case> cases = {
      {"clip.mp4", bare, std::nullopt, "video/mp4"},
      {"clip", typed, std::nullopt, "video/mp4"},
      {"README", bare, std::nullopt, ""},
      {"README", bare, "image/jpeg", "image/jpeg"},
  };
  for (const auto& c : cases) {
    Json asset = test::run([c]() { return persistLocalFile(c.name, 1, "p1", c.path, false, c.fallback); });
    EXPECT_EQ(asset["mimeType"], c.mime) << c.name;
  }
}

TEST_F(PageFilesTest, PickingStoresAtMostMaxCountInTheDialogsOrder) {
  // Five answers exceed the limit of three used below. Each content, such as "file 0", is 6 bytes
  // long, which is where the expected filesize comes from.
  for (int i = 0; i < 5; ++i) picker->pickAnswer.push_back(source("f" + std::to_string(i) + ".txt", "file " + std::to_string(i)));
  Json three = test::run([]() { return pickFiles(false, "p1", 3); });
  ASSERT_EQ(three.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(three[i]["name"], "f" + std::to_string(i) + ".txt");
    EXPECT_EQ(three[i]["filesize"], 6);
    EXPECT_EQ(readFileIfExists(assetPath("p1", three[i]["id"])), "file " + std::to_string(i));
  }
  // The fake still answers with five files, so the limit of one has to be applied to the answer as
  // well as to the dialog, which is opened for a single choice.
  Json one = test::run([]() { return pickImages("p1", 1); });
  EXPECT_EQ(one.size(), 1u);
  ASSERT_EQ(picker->picks.size(), 2u);
  EXPECT_TRUE(picker->picks[0].multiple);
  EXPECT_EQ(picker->picks[0].kind, platform::PickKind::any);
  EXPECT_FALSE(picker->picks[1].multiple);
  EXPECT_EQ(picker->picks[1].kind, platform::PickKind::image);
  picker->pickAnswer.clear();  // cancelled
  // A cancelled dialog gives an empty array rather than an exception.
  EXPECT_EQ(test::run([]() { return pickFiles(true, "p1", 3); }), Json::array());
}

TEST_F(PageFilesTest, PickingStopsAtTheFirstFailureKeepingWhatWasStored) {
  // The second path is never created, so the failure comes after ok.txt has been stored.
  picker->pickAnswer = {source("ok.txt", "ok"), (sources / "vanished.txt").string()};
  EXPECT_NE(failureOf([]() { return pickFiles(false, "p1", 5); }), "<no failure>");
  auto dir = appSupport() / "DATA" / "localuser" / "pages" / "p1" / "assets";
  // Exactly one asset remains: the failure neither rolls back the first file nor leaves a partial
  // second one.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST_F(PageFilesTest, CaptureStoresOnePhotoOrVideoWithItsFallbackType) {
  // The name has no extension on purpose; with one, the type would come from the name and the
  // fallback for photo or video would not be seen.
  picker->photoAnswer = source("capture", "jpeg-ish");
  picker->videoAnswer = picker->photoAnswer;
  // The requested kind is trimmed and compared without regard to case.
  Json photo = test::run([]() { return captureMedia(" Image ", "p1"); });
  ASSERT_EQ(photo.size(), 1u);
  EXPECT_EQ(photo[0]["mimeType"], "image/jpeg");
  EXPECT_EQ(photo[0]["name"], "capture");
  EXPECT_EQ(photo[0]["filesize"], 8);
  Json video = test::run([]() { return captureMedia(" VIDEO ", "p1"); });
  ASSERT_EQ(video.size(), 1u);
  EXPECT_EQ(video[0]["mimeType"], "video/mp4");
  EXPECT_EQ(picker->captures, (std::vector<std::string>{"photo", "video"}));
  // No photo taken is an empty result, like a cancelled pick, whereas a failing camera passes its
  // exception on to the caller.
  picker->photoAnswer.reset();
  EXPECT_EQ(test::run([]() { return captureMedia("image", "p1"); }), Json::array());
  picker->cameraFailure = std::make_exception_ptr(platform::PlatformError("camera_unavailable", "no camera"));
  EXPECT_EQ(failureOf([]() { return captureMedia("image", "p1"); }), "no camera");
}

TEST_F(PageFilesTest, LoadsPageFilesOfTheCurrentAccount) {
  std::string path = source("a.png", "image-a");
  Json asset = test::run([path]() { return persistLocalFile("a.png", 7, "p1", path); });
  std::string id = asset["id"];
  EXPECT_EQ(text(load(asset["url"], false)), "image-a");
  // A missing or empty id, an unknown asset and an unsupported scheme all give an empty result
  // instead of throwing.
  EXPECT_FALSE(load("/_vellari_pagelocalfile?pageId=p1", false));
  EXPECT_FALSE(load("/_vellari_pagelocalfile?pageId=p1&assetId=", false));
  EXPECT_FALSE(load("/_vellari_pagelocalfile?assetId=" + id, false));
  EXPECT_FALSE(load("/_vellari_pagelocalfile?pageId=p1&assetId=missing", false));
  EXPECT_FALSE(load("ftp://example.invalid/a.png", false));
  EXPECT_FALSE(load("data:image/png;base64,AAAA", false));
}

// Page ids and asset ids come from the page; as path components they must
// not climb out of the asset directory.
TEST_F(PageFilesTest, PageFileIdsThatAreNotOneFileNameAreRefused) {
  // The directory and the files outside it must exist; otherwise the loads would return nothing
  // simply because there was nothing to read. From assets, three steps up lead through p1 and
  // pages to the account directory, where secret.txt lies.
  fs::create_directories(appSupport() / "DATA" / "localuser" / "pages" / "p1" / "assets");
  std::ofstream(appSupport() / "DATA" / "localuser" / "secret.txt") << "account file";
  std::ofstream(appSupport() / "DATA" / "localuser" / "pages" / "p1" / "data.json") << "page data";
  // Some ids carry the separators or dots percent-encoded. They turn into the plain forms once
  // decoded, so a check on the raw text alone would let them through.
  const std::vector<std::string> sourcesToRefuse = {
      "/_vellari_pagelocalfile?pageId=p1&assetId=../../../secret.txt",
      "/_vellari_pagelocalfile?pageId=p1&assetId=..%2F..%2F..%2Fsecret.txt",
      "/_vellari_pagelocalfile?pageId=p1&assetId=../data.json",
      "/_vellari_pagelocalfile?pageId=..&assetId=data.json",
      "/_vellari_pagelocalfile?pageId=p1/..&assetId=..",
      "/_vellari_pagelocalfile?pageId=p1&assetId=%2E%2E",
  };
  for (const auto& src : sourcesToRefuse) {
    EXPECT_EQ(text(load(src, false)), "<none>") << src;
  }
}

TEST_F(PageFilesTest, FileAddressesReadOnlyInsideTheAppsDirectory) {
  std::string outside = source("outside.png", "user file");
  auto inside = appSupport() / "DATA" / "localuser" / "inside file.png";
  fs::create_directories(inside.parent_path());
  std::ofstream(inside) << "app file";
  // The link's own path is inside the app directory but its target is not, so the decision has to
  // follow links before comparing paths.
  fs::create_symlink(outside, appSupport() / "link.png");
  std::string root = appSupport().string();
  // The %20 is decoded to reach the file with a space in its name, and the host localhost counts
  // the same as no host.
  EXPECT_EQ(text(load("file://" + root + "/DATA/localuser/inside%20file.png", false)), "app file");
  EXPECT_EQ(text(load("file://localhost" + root + "/DATA/localuser/inside%20file.png", false)), "app file");
  // Besides paths that climb out, this covers the directory itself, a different host and a file
  // that does not exist. The climbing paths end at a real file, so an empty result means they were
  // refused.
  const std::vector<std::string> refused = {
      "file://" + outside,
      "file://" + root + "/../" + appSupport().filename().string() + "-picked/outside.png",
      "file://" + root + "/DATA/localuser/%2E%2E/%2E%2E/../" + appSupport().filename().string() +
          "-picked/outside.png",
      "file://" + root + "/link.png",
      "file://" + root,
      "file:///etc/passwd",
      "file://otherhost" + root + "/DATA/localuser/inside%20file.png",
      "file://" + root + "/DATA/localuser/missing.png",
  };
  for (const auto& src : refused) EXPECT_EQ(text(load(src, false)), "<none>") << src;
}

TEST_F(PageFilesTest, RemoteImagesAreReturnedAsTheyArriveEvenWhenDecryptIsAsked) {
  test::LoopbackHttpServer server([](const test::LoopbackRequest& req) {
    if (req.path() == "/empty") return test::LoopbackResponse::text("");
    return test::LoopbackResponse::text("remote-bytes", 200, "image/png");
  });
  EXPECT_EQ(text(load(server.url("/a.png"), true)), "remote-bytes");
  // An empty body counts as no image, even with a successful status.
  EXPECT_FALSE(load(server.url("/empty"), false));
  test::ClosedPort closed;
  auto before = loggedErrors();
  EXPECT_FALSE(load(closed.url("/a.png"), false));
  // A refused connection is logged exactly once and does not reach the caller as an exception.
  EXPECT_EQ(loggedErrors(), before + 1);
}

TEST_F(PageFilesTest, DecryptFallsBackToTheFullCipher) {
  Bytes odd{1, 2, 3, 4, 5};  // no cipher text of the fast cipher
  auto before = loggedErrors();
  Bytes out = test::run([odd]() { return decryptFileBytesIfNeeded(odd, true); });
  // Bytes that cannot be decrypted come back unchanged, with at least one error logged on the way.
  EXPECT_EQ(out, odd);
  EXPECT_GT(loggedErrors(), before);
  std::string plain = "hello full cipher";
  Bytes sealed = fasterEncryptBytes(Bytes(plain.begin(), plain.end()), kSecret);
  Bytes opened = test::run([sealed]() { return decryptFileBytesIfNeeded(sealed, true); });
  EXPECT_EQ(std::string(opened.begin(), opened.end()), plain);
  // With decryption off, even bytes that could be opened are returned sealed.
  EXPECT_EQ(test::run([sealed]() { return decryptFileBytesIfNeeded(sealed, false); }), sealed);
}

TEST(ClipboardImageFormat, FromTheTypeElseTheName) {
  using O = std::optional<std::string>;
  struct Case {
    O name, mime;
    std::string type;
  };
  // The given type is trimmed and lower-cased, and image/jpg becomes image/jpeg. A blank type
  // counts as missing, so the name decides. A recognised image type beats the name, and image/png
  // is the result when neither helps.
  const std::vector<Case> cases = {
      {O(), O("IMAGE/JPG "), "image/jpeg"},
      {O("a.webp"), O(), "image/webp"},
      {O("a.webp"), O("  "), "image/webp"},
      {O(), O(), "image/png"},
      {O("a.gif"), O("image/heic"), "image/heic"},
      {O("a.tiff"), O(), "image/tiff"},
      {O("a.bmp"), O(), "image/bmp"},
      {O("a.svg"), O(), "image/svg+xml"},
      {O(), O("image/heif"), "image/heif"},
      {O(), O("application/pdf"), "image/png"},
      {O("noext"), O(), "image/png"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolveClipboardImageFormat(c.name, c.mime), c.type) << c.name.value_or("-") << c.mime.value_or("-");
  }
}

TEST_F(PageFilesTest, CopiesImageBytesUnchangedOrReportsFalse) {
  // The bytes begin like a PNG while the name says gif. The clipboard gets the type from the name
  // and the bytes untouched, so the content is not inspected or converted.
  Bytes png{0x89, 'P', 'N', 'G'};
  EXPECT_TRUE(test::run([png]() { return copyImageBytesToClipboard(png, "a.gif", std::nullopt); }));
  EXPECT_EQ(clipboard->image, png);
  EXPECT_EQ(clipboard->imageType, "image/gif");
  // A clipboard that refuses the image is reported as false with one logged error, not as an
  // exception.
  clipboard->refuseImages = true;
  auto before = loggedErrors();
  EXPECT_FALSE(test::run([png]() { return copyImageBytesToClipboard(png, std::nullopt, std::nullopt); }));
  EXPECT_EQ(loggedErrors(), before + 1);
  // Only the platform loses its clipboard here; the fixture keeps its own pointer to the fake.
  platform::current().clipboard = nullptr;
  EXPECT_FALSE(test::run([png]() { return copyImageBytesToClipboard(png, std::nullopt, std::nullopt); }));
}

}  // namespace
}  // namespace vellari
