/*
 * Tests the local side of a sync run: the rows in the database, the asset files, and the snapshot
 * files that record what was last synced. A snapshot, or base, counts only for the target named
 * for its collection in base_target.json, and a journal covers the time until the next base is
 * saved. A save makes the rows durable, replaces the snapshot through a temporary file, then
 * records the target; the order matters, and faults are injected between the steps. Services may
 * also be bound to an account and then refuse to work once another is current.
 */
#include "services/sync/core/local/local.h"
#include "utils/file.h"

#include "services/database/database.h"
#include "services/database/folder.h"
#include "services/database/page.h"
#include "services/database/widget.h"
#include "services/pathservice/local.h"
#include "services/sync/core/utils/operation.h"
#include "support/file_size_limit.h"
#include "support/test_env.h"
#include "utils/exception.h"
#include "utils/shared_perf.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <set>

#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace vellari {
namespace {

namespace fs = std::filesystem;

// The database, the preferences and the path service outlive a single test within the process, so
// they have to be dropped together; a remembered path would otherwise point into the directory of
// an earlier test.
void resetLocalState() {
  resetDatabaseForTests();
  resetPrefsForTests();
  localPathService().resetForTests();
}
// Registers the reset during static initialisation, before any test runs. The value true only
// gives the call a place at namespace scope.
const bool registered = [] {
  test::addSingletonReset(&resetLocalState);
  return true;
}();

// Leaves the version at its default, which the first test pins to "1".
SnapshotStateModel state(std::vector<SnapshotModel> items) {
  SnapshotStateModel s;
  s.snapshots = std::move(items);
  return s;
}

// Reads bytes without any newline conversion, as results are compared byte for byte. A file that
// is missing gives an empty string, so comparisons should use texts that are not empty.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Writes in place, unlike the service: the file keeps its identity and is truncated first. This
// stands for a change made behind the back of the service.
void writeFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Every entry of a directory whose name marks it as a temporary file.
std::vector<std::string> leftovers(const fs::path& dir) {
  // Looks at the directory itself only, not below it. An empty result means that no unfinished
  // replacement was left behind.
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().find(".tmp-") != std::string::npos) out.push_back(e.path().string());
  }
  return out;
}

class SyncLocalTest : public test::AppTest {
 protected:
  // The current account is a stored setting, so switching it affects services that already exist.
  // The tests of bound services depend on this.
  void useAccount(const std::string& uid) {
    test::run([uid]() -> Task<void> { co_await setPrefStringValue("current_uid", uid); });
  }
  fs::path base(const std::string& uid = "localuser") const { return appSupport() / "DATA" / uid; }
  fs::path snapshots() const { return base() / "snapshots"; }

  // Runs a task and turns its outcome into text for comparing: the code of an AppException,
  // "other: " plus the message for a different exception, or "no error". A test that expects a
  // code thus fails with a readable value when nothing is thrown.
  template <class Fn>
  std::string codeOf(Fn fn) {
    try {
      test::run(fn);
    } catch (const AppException& e) {
      return e.code();
    } catch (const std::exception& e) {
      return std::string("other: ") + e.what();
    }
    return "no error";
  }

  SnapshotStateModel prevFolder(SyncLocalService service) {
    // The service is captured by value and the closure is mutable, since a captured copy would
    // otherwise be const. Passing it by value lets callers hand in a temporary bound to the target
    // they want to look through.
    return test::run([service]() mutable -> Task<SnapshotStateModel> {
      SnapshotStateModel s = co_await service.getFolderPrevSnapshot();
      co_return s;
    });
  }
  void saveFolder(SyncLocalService service, SnapshotStateModel s) {
    test::run([service, s]() mutable -> Task<void> { co_await service.saveFolderSnapshot(s); });
  }
};

// A missing snapshot file is the normal state before the first sync and reads as an empty state,
// not as an error.
TEST_F(SyncLocalTest, SnapshotsRoundTripThroughCompactFilesAndStartEmpty) {
  SyncLocalService local;
  auto first = prevFolder(local);
  EXPECT_TRUE(first.snapshots.empty());
  EXPECT_EQ(first.version, "1");

  auto s = state({{"a", "2026-01-01 00:00:00"}, {"b", "2026-01-02 00:00:00"}});
  auto p1 = state({{"p", "1"}});
  auto w1 = state({{"w", "1"}});
  test::run([&]() -> Task<void> {
    co_await local.saveFolderSnapshot(s);
    co_await local.savePageSnapshot(p1);
    co_await local.saveWidgetSnapshot(w1);
  });
  // Compares the whole text, so spaces, the order of the members or a trailing newline would all
  // fail here.
  EXPECT_EQ(readFile(snapshots() / "folder.json"),
            R"({"snapshots":[{"id":"a","utime":"2026-01-01 00:00:00"},{"id":"b","utime":"2026-01-02 00:00:00"}],"version":"1"})");
  EXPECT_EQ(prevFolder(local), s);
  auto [pages, widgets] = test::run([&]() -> Task<std::pair<SnapshotStateModel, SnapshotStateModel>> {
    SnapshotStateModel p = co_await local.getPagePrevSnapshot();
    SnapshotStateModel w = co_await local.getWidgetPrevSnapshot();
    // Pages and widgets are read back too, which shows that the three collections do not share a
    // file.
    co_return std::make_pair(p, w);
  });
  EXPECT_EQ(pages, state({{"p", "1"}}));
  EXPECT_EQ(widgets, state({{"w", "1"}}));
  struct stat st {};
  // An ASSERT, because st is filled in only when stat succeeds.
  ASSERT_EQ(::stat((snapshots() / "folder.json").c_str(), &st), 0);
  // The mask removes the file type bits and leaves the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(leftovers(snapshots()).empty());
}

// A damaged base must stop the run. Read as empty it would make the run forget what was synced
// before.
TEST_F(SyncLocalTest, UnreadableSnapshotFilesFail) {
  SyncLocalService local;
  // In turn: no JSON, an array at the top, no snapshots member, an id that is a number, and an
  // empty file. Only a file that is absent counts as "no base"; one with no content is an error.
  std::vector<std::string> texts = {"{not json", "[]", R"({"version":"1"})", R"({"snapshots":[{"id":1}]})", ""};
  for (const std::string& text : texts) {
    writeFile(snapshots() / "pages.json", text);
    EXPECT_EQ(codeOf([&local]() -> Task<void> { co_await local.getPagePrevSnapshot(); }), "sync_get_snapshot_err")
        << text;
  }
}

// One service reads each file as it is at the time of the read: the same
// text twice, a text changed in place (same length) and then one that no
// longer reads.
TEST_F(SyncLocalTest, EveryReadOfASnapshotFileSeesItsCurrentText) {
  // One service is used throughout, so anything it remembered from an earlier read would show up
  // as a stale result.
  SyncLocalService local;
  auto pages = [&]() {
    return test::run([&]() -> Task<SnapshotStateModel> {
      SnapshotStateModel s = co_await local.getPagePrevSnapshot();
      co_return s;
    });
  };
  auto assets = [&]() {
    return test::run([&]() -> Task<PageAssetSnapshot> {
      PageAssetSnapshot s = co_await local.getPageAssetPrevSnapshot();
      co_return s;
    });
  };
  // The two texts differ in one id and one time but have the same length, so a check by file size
  // alone would miss the change.
  const std::string first = R"({"snapshots":[{"id":"a","utime":"1"}],"version":"1"})";
  const std::string second = R"({"snapshots":[{"id":"b","utime":"2"}],"version":"1"})";
  writeFile(snapshots() / "pages.json", first);
  writeFile(snapshots() / "page_assets.json", R"({"p":["a"]})");
  EXPECT_EQ(pages(), state({{"a", "1"}}));
  EXPECT_EQ(pages(), state({{"a", "1"}}));
  EXPECT_EQ(assets(), (PageAssetSnapshot{{"p", {"a"}}}));
  EXPECT_EQ(assets(), (PageAssetSnapshot{{"p", {"a"}}}));
  writeFile(snapshots() / "pages.json", second);
  writeFile(snapshots() / "page_assets.json", R"({"p":["b"]})");
  EXPECT_EQ(pages(), state({{"b", "2"}}));
  EXPECT_EQ(assets(), (PageAssetSnapshot{{"p", {"b"}}}));
  // Going back to the first text catches a reader that only remembers the texts it has seen
  // latest.
  writeFile(snapshots() / "pages.json", first);
  EXPECT_EQ(pages(), state({{"a", "1"}}));
  writeFile(snapshots() / "pages.json", "{not json");
  writeFile(snapshots() / "page_assets.json", "[1]");
  EXPECT_EQ(codeOf([&local]() -> Task<void> { co_await local.getPagePrevSnapshot(); }), "sync_get_snapshot_err");
  EXPECT_EQ(codeOf([&local]() -> Task<void> { co_await local.getPageAssetPrevSnapshot(); }), "sync_get_snapshot_err");
  // With the file gone the result is empty again, neither the last good value nor the error of the
  // broken text.
  fs::remove(snapshots() / "pages.json");
  EXPECT_TRUE(pages().snapshots.empty());
}

// A truncated base would block every later run: the old file must stay whole
// when the replacement cannot be put in place, and no temporary file remain.
TEST_F(SyncLocalTest, AFailedSaveLeavesTheOldFileAndNoTemporaryFile) {
  fs::create_directories(snapshots());
  // The second call has to replace a file that exists, the ordinary case on any run after the
  // first.
  writeFileAtomically((snapshots() / "folder.json").string(), "old");
  writeFileAtomically((snapshots() / "folder.json").string(), "new");
  EXPECT_EQ(readFile(snapshots() / "folder.json"), "new");

  // A non-empty directory in the way makes the final rename fail.
  fs::create_directories(snapshots() / "widget.json" / "inside");
  SyncLocalService local;
  auto w1 = state({{"w", "1"}});
  EXPECT_EQ(codeOf([&]() -> Task<void> { co_await local.saveWidgetSnapshot(w1); }),
            "sync_save_snapshot_err");
  // The obstacle itself must survive too: a failed save may not clear away what it found in place
  // of its file.
  EXPECT_TRUE(fs::is_directory(snapshots() / "widget.json" / "inside"));
  EXPECT_TRUE(leftovers(snapshots()).empty());
}

// Replacing a local file puts a new file in place: a hard link made to the old
// one keeps the old bytes. Written in place, the link would see the new ones.
// A run's journal lives until the collection's base is saved, and only for
// the target it was written for.
TEST_F(SyncLocalTest, AJournalLastsUntilTheBaseIsSavedAndBelongsToItsTarget) {
  // Bound to a target, because the journal is stored with the target's name and read back only
  // under the same one.
  SyncLocalService local(makeSyncBaseTarget("c1", "s3"));
  SyncJournal journal;
  // The two parts differ in shape: pulled maps an id to a utime, written is only a set of ids.
  journal.pulled = {{"p1", "2026-01-01 00:00:01"}};
  journal.written = {"p2"};
  auto read = [](SyncLocalService& service, const char* collection) {
    return test::run([&]() -> Task<SyncJournal> { co_return co_await service.getSyncJournal(collection); });
  };
  test::run([&]() -> Task<void> { co_await local.saveSyncJournal("pages", journal); });
  SyncJournal back = read(local, "pages");
  EXPECT_EQ(back.pulled, journal.pulled);
  EXPECT_EQ(back.written, journal.written);
  // Journals are kept per collection, so the one for pages does not show up for folders.
  EXPECT_TRUE(read(local, "folder").empty());
  SyncLocalService other(makeSyncBaseTarget("c2", "s3"));
  EXPECT_TRUE(read(other, "pages").empty()) << "another target's journal";
  // A service without a target does not see the journal of one that has a target either.
  SyncLocalService unbound;
  EXPECT_TRUE(read(unbound, "pages").empty());
  // Saving another collection's base leaves it; saving its own ends it.
  const SnapshotStateModel folders = state({{"f", "1"}});
  const SnapshotStateModel pages = state({{"p1", "2026-01-01 00:00:01"}});
  // The journal for pages has to outlast the save of the folders; its own base is not on disk yet
  // and the journal is still the only record of that work.
  test::run([&]() -> Task<void> { co_await local.saveFolderSnapshot(folders); });
  EXPECT_FALSE(read(local, "pages").empty());
  test::run([&]() -> Task<void> { co_await local.savePageSnapshot(pages); });
  EXPECT_TRUE(read(local, "pages").empty());
  // The file is removed, not just emptied.
  EXPECT_FALSE(fs::exists(snapshots() / "pages_journal.json"));
}

TEST_F(SyncLocalTest, SavesReplaceFilesInsteadOfRewritingThem) {
  // A target is needed here, as it makes the save write base_target.json, one of the three files
  // under test.
  SyncLocalService local(makeSyncBaseTarget("c1", "s3"));
  auto page = PageModel::createEmptyPage();
  auto old = state({{"a", "1"}});
  std::vector<std::uint8_t> oldBytes{'o', 'l', 'd'};
  test::run([&]() -> Task<void> {
    co_await local.saveFolderSnapshot(old);
    co_await local.savePageAsset("a1", page, oldBytes);
  });
  fs::path asset = base() / "pages" / page.id / "assets" / "a1";
  const std::vector<fs::path> files = {snapshots() / "folder.json", snapshots() / "base_target.json", asset};
  std::vector<std::string> before;
  for (std::size_t i = 0; i < files.size(); ++i) {
    before.push_back(readFile(files[i]));
    // The link keeps the old file reachable after a replacement. Numbering the links by index lets
    // the later loop pair each with its file.
    fs::create_hard_link(files[i], appSupport() / ("link" + std::to_string(i)));
  }
  auto next = state({{"b", "2"}});
  std::vector<std::uint8_t> newBytes{'n', 'e', 'w'};
  test::run([&]() -> Task<void> {
    // Another target is used so that the record of targets changes along with the snapshot and the
    // asset; under c1 its text would stay the same.
    SyncLocalService other(makeSyncBaseTarget("c2", "s3"));
    co_await other.saveFolderSnapshot(next);
    co_await other.savePageAsset("a1", page, newBytes);
  });
  for (std::size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i].string());
    EXPECT_NE(readFile(files[i]), before[i]) << "the file was replaced";
    // Still the old bytes under the link, although the name now leads to new ones: the service has
    // put a different file in place.
    EXPECT_EQ(readFile(appSupport() / ("link" + std::to_string(i))), before[i]);
  }
}

// A save whose file holds the text already keeps the file (no replacement,
// nothing to sync) and leaves the target record and the journal as a
// replacement would: the collection's entry last, naming the saving target
// (none for an unbound service), the journal gone.
TEST_F(SyncLocalTest, SavingTheTextAFileHoldsLeavesWhatAReplacementWould) {
  const std::string t1 = makeSyncBaseTarget("c1", "webdav");
  const std::string t2 = makeSyncBaseTarget("c2", "s3");
  const auto s = state({{"a", "1"}});
  const PageAssetSnapshot x{{"p", {"x"}}};
  // An empty optional stands for a service without a target, so the same helper covers both kinds
  // of save.
  auto saveBoth = [&](std::optional<std::string> target) {
    SyncLocalService local = target ? SyncLocalService(*target) : SyncLocalService();
    // Folders are saved before assets. The order in which entries land in the record depends on
    // it, and the expected records below follow from it.
    test::run([&]() -> Task<void> {
      co_await local.saveFolderSnapshot(s);
      co_await local.savePageAssetSnapshot(x);
    });
  };
  auto saveFolderOnly = [&](std::optional<std::string> target) {
    saveFolder(target ? SyncLocalService(*target) : SyncLocalService(), s);
  };
  const fs::path record = snapshots() / "base_target.json";
  const fs::path folderFile = snapshots() / "folder.json";
  const fs::path assetFile = snapshots() / "page_assets.json";
  saveBoth(t1);
  // Saving other folders and then s again brings the file back to s and moves the folder entry
  // behind page_assets, which gives an order that a plain saveBoth would not.
  saveFolder(SyncLocalService(t1), state({{"b", "2"}}));
  saveFolder(SyncLocalService(t1), s);
  ASSERT_EQ(readFile(record), (Json{{"page_assets", t1}, {"folder", t1}}).dump());
  // Hard links taken now serve as a mark of identity: as long as name and link are the same file,
  // no save has replaced it.
  fs::create_hard_link(folderFile, appSupport() / "folder-link");
  fs::create_hard_link(assetFile, appSupport() / "assets-link");
  const std::string folderText = readFile(folderFile);
  const std::string assetText = readFile(assetFile);

  // An unchanged save leaves the record as it is, in its order: a record
  // rewritten on every run costs its flushes on every run.
  struct Case {
    const char* what;
    std::function<void()> save;
    // The expected text of the record, with the order of its members counting.
    Json record;
    bool recordKept;
  };
  // The cases build on each other, each starting from the record the last one left. After the
  // folders went to t2, saveBoth(t1) moves folder to the end and finds page_assets unchanged,
  // hence page_assets before folder; after both were unbound, the entries are added anew in the
  // order of saving, hence folder first.
  const Case cases[] = {
      {"the folders again", [&] { saveFolderOnly(t1); }, Json{{"page_assets", t1}, {"folder", t1}}, true},
      {"both again", [&] { saveBoth(t1); }, Json{{"page_assets", t1}, {"folder", t1}}, true},
      {"the folders for another target", [&] { saveFolderOnly(t2); }, Json{{"page_assets", t1}, {"folder", t2}},
       false},
      {"both for the first again", [&] { saveBoth(t1); }, Json{{"page_assets", t1}, {"folder", t1}}, false},
      {"the folders unbound", [&] { saveFolderOnly(std::nullopt); }, Json{{"page_assets", t1}}, false},
      {"both unbound", [&] { saveBoth(std::nullopt); }, Json::object(), false},
      {"both for the first once more", [&] { saveBoth(t1); }, Json{{"folder", t1}, {"page_assets", t1}}, false},
      {"both for the first unchanged", [&] { saveBoth(t1); }, Json{{"folder", t1}, {"page_assets", t1}}, true},
  };
  const fs::path recordLink = appSupport() / "record-link";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A journal is planted before each save, since even a save that writes no snapshot has to end
    // it.
    writeFile(snapshots() / "folder_journal.json", R"({"written":["a"]})");
    // The old link has to go first: creating a hard link fails when the name is taken.
    fs::remove(recordLink);
    fs::create_hard_link(record, recordLink);
    c.save();
    EXPECT_EQ(readFile(record), c.record.dump());
    // The same text alone would not tell a record left alone from one rewritten with equal
    // content; comparing the file identities does.
    EXPECT_EQ(fs::equivalent(record, recordLink), c.recordKept);
    EXPECT_FALSE(fs::exists(snapshots() / "folder_journal.json"));
    EXPECT_TRUE(fs::equivalent(folderFile, appSupport() / "folder-link")) << "the folder file was replaced";
    EXPECT_TRUE(fs::equivalent(assetFile, appSupport() / "assets-link")) << "the asset file was replaced";
    EXPECT_EQ(readFile(folderFile), folderText);
    EXPECT_EQ(readFile(assetFile), assetText);
  }
  // At the end the folders can still be read as the base for t1, so skipping the writes did not
  // detach them from their target.
  EXPECT_EQ(prevFolder(SyncLocalService(t1)), s);
}

// A write that fails halfway (here at a file-size limit) leaves the old file
// whole and readable.
TEST_F(SyncLocalTest, AWriteFailingHalfwayKeepsTheOldFileWhole) {
  SyncLocalService local;
  auto page = PageModel::createEmptyPage();
  auto old = state({{"a", "1"}});
  // Ten old bytes fit under the limit set later, the 4096 new ones do not.
  std::vector<std::uint8_t> oldBytes(10, 'o'), newBytes(4096, 'n');
  test::run([&]() -> Task<void> {
    co_await local.saveFolderSnapshot(old);
    co_await local.savePageAsset("a1", page, oldBytes);
  });
  fs::path asset = base() / "pages" / page.id / "assets" / "a1";
  std::string oldSnapshot = readFile(snapshots() / "folder.json");
  std::vector<SnapshotModel> many;
  // With 200 entries the new snapshot is far longer than the old one, so its write is sure to hit
  // the limit.
  for (int i = 0; i < 200; ++i) many.push_back({"page-" + std::to_string(i), "2026-01-01 00:00:00"});
  auto big = state(many);
  std::string code;
  bool assetFailed = false;
  {
    // The limit leaves room to begin but not to finish: the old text has 52 bytes, so writing
    // stops at 72. The surrounding block ends the limit before the files are read and checked.
    test::FileSizeLimit limit(oldSnapshot.size() + 20);
    code = codeOf([&]() -> Task<void> { co_await local.saveFolderSnapshot(big); });
    try {
      // The asset save is allowed to fail with any standard exception; the snapshot save is held
      // to its own error code.
      test::run([&]() -> Task<void> { co_await local.savePageAsset("a1", page, newBytes); });
    } catch (const std::exception&) {
      assetFailed = true;
    }
  }
  EXPECT_EQ(code, "sync_save_snapshot_err");
  EXPECT_TRUE(assetFailed);
  EXPECT_EQ(readFile(snapshots() / "folder.json"), oldSnapshot);
  // Beyond the equal bytes, the old snapshot can still be parsed and used as a base.
  EXPECT_EQ(prevFolder(local), old);
  EXPECT_EQ(readFile(asset), std::string(10, 'o'));
  EXPECT_TRUE(leftovers(snapshots()).empty());
  // The half-written temporary file has to be removed from the asset directory as well as from the
  // snapshot directory.
  EXPECT_TRUE(leftovers(asset.parent_path()).empty());
}

// Reading tolerates odd values inside the object but not a different shape of the whole file;
// saving writes the ids of a page in sorted order.
TEST_F(SyncLocalTest, PageAssetSnapshotReadsLenientlyAndSavesSorted) {
  SyncLocalService local;
  auto read = [&]() {
    return test::run([&]() -> Task<PageAssetSnapshot> {
      PageAssetSnapshot s = co_await local.getPageAssetPrevSnapshot();
      co_return s;
    });
  };
  EXPECT_TRUE(read().empty());
  // The text in place of a list becomes an empty list and the number 3 becomes "3", while the
  // pages themselves are kept.
  writeFile(snapshots() / "page_assets.json", R"({"p1":"text","p2":[3,"a"]})");
  EXPECT_EQ(read(), (PageAssetSnapshot{{"p1", {}}, {"p2", {"3", "a"}}}));

  // Sorting on save gives the same assets the same text whatever order they were collected in,
  // which the check for an unchanged file depends on.
  PageAssetSnapshot unsorted{{"p", {"b", "a", "c"}}};
  test::run([&]() -> Task<void> { co_await local.savePageAssetSnapshot(unsorted); });
  EXPECT_EQ(readFile(snapshots() / "page_assets.json"), R"({"p":["a","b","c"]})");

  writeFile(snapshots() / "page_assets.json", "[1]");
  EXPECT_EQ(codeOf([&]() -> Task<void> { co_await local.getPageAssetPrevSnapshot(); }), "sync_get_snapshot_err");
}

// page_assets.json and the journal are written member by member in the
// order of their maps, and read back whatever their size: the files of a
// small fixture byte for byte, and those of a large one as a JSON object
// built by setting each member by name writes them; a repeated member of a
// large object read as its last value.
TEST_F(SyncLocalTest, PageAssetSnapshotAndJournalFilesKeepTheirBytes) {
  SyncLocalService local(makeSyncBaseTarget("c1", "s3"));
  // The keys need escaping or lie outside ASCII, and one list is empty. In the file they stand in
  // byte order: "P" before "a", then p"q, and the accented key last.
  PageAssetSnapshot small{{"p\"q", {"b", "a"}}, {"P", {"z"}}, {"\xC3\xA9t\xC3\xA9", {"2", "10", "1"}}, {"a", {}}};
  test::run([&]() -> Task<void> { co_await local.savePageAssetSnapshot(small); });
  // Asset ids sort as text and not as numbers, so 1, 10, 2 is the expected order.
  EXPECT_EQ(readFile(snapshots() / "page_assets.json"),
            "{\"P\":[\"z\"],\"a\":[],\"p\\\"q\":[\"a\",\"b\"],\"\xC3\xA9t\xC3\xA9\":[\"1\",\"10\",\"2\"]}");
  SyncJournal journal;
  journal.pulled = {{"p2", "2026-01-01 00:00:02"}, {"p1", "2026-01-01 00:00:01"}};
  journal.written = {"w2", "w1"};
  test::run([&]() -> Task<void> { co_await local.saveSyncJournal("pages", journal); });
  // The target is itself a JSON text and is stored as a string, which is why its quotes are
  // escaped. The members pulled and written are sorted although they were filled in the opposite
  // order.
  EXPECT_EQ(readFile(snapshots() / "pages_journal.json"),
            R"({"target":"[\"c1\",\"s3\"]","pulled":{"p1":"2026-01-01 00:00:01","p2":"2026-01-01 00:00:02"},)"
            R"("written":["w1","w2"]})");

  PageAssetSnapshot large;
  SyncJournal many;
  for (int i = 0; i < 3000; ++i) {
    // 7919 and 3000 have no common factor, so i from 0 to 2999 hits each number exactly once in
    // mixed order; i = 1 gives 1919. The map is thus filled with 3000 different ids that do not
    // arrive sorted.
    std::string id = "page-" + std::to_string((i * 7919) % 3000);
    // The "f" name is put before the "e" name on purpose, so the lists need sorting when they are
    // saved.
    large[id] = {"f" + std::to_string(i % 7), "e" + std::to_string(i % 3)};
    many.pulled[id] = "2026-01-01 00:00:" + std::to_string(i % 60);
    many.written.insert("w" + std::to_string(i));
  }
  test::run([&]() -> Task<void> {
    co_await local.savePageAssetSnapshot(large);
    co_await local.saveSyncJournal("pages", many);
  });
  // Builds the expected text the slow, plain way, setting one member at a time, and compares it
  // with what the service wrote.
  Json assets = Json::object();
  for (const auto& [id, ids] : large) {
    std::vector<std::string> sorted = ids;
    std::sort(sorted.begin(), sorted.end());
    assets[id] = sorted;
  }
  EXPECT_EQ(readFile(snapshots() / "page_assets.json"), assets.dump());
  Json pulled = Json::object();
  for (const auto& [id, utime] : many.pulled) pulled[id] = utime;
  Json record = Json::object();
  // The members are set in the order target, pulled, written because the dump keeps that order and
  // is compared as a whole.
  record["target"] = makeSyncBaseTarget("c1", "s3");
  record["pulled"] = pulled;
  record["written"] = many.written;
  EXPECT_EQ(readFile(snapshots() / "pages_journal.json"), record.dump());

  auto [assetsBack, journalBack] = test::run([&]() -> Task<std::pair<PageAssetSnapshot, SyncJournal>> {
    PageAssetSnapshot a = co_await local.getPageAssetPrevSnapshot();
    SyncJournal j = co_await local.getSyncJournal("pages");
    co_return std::make_pair(std::move(a), std::move(j));
  });
  // The lists come back sorted, so the original is sorted before comparing instead of expecting
  // the order that was passed in.
  PageAssetSnapshot sortedLarge = large;
  for (auto& [id, ids] : sortedLarge) std::sort(ids.begin(), ids.end());
  EXPECT_EQ(assetsBack, sortedLarge);
  EXPECT_EQ(journalBack.pulled, many.pulled);
  EXPECT_EQ(journalBack.written, many.written);

  std::string repeated = assets.dump();
  // Cutting off the closing brace lets two members be added as text. An object built through the
  // API could not hold "page-5" twice.
  repeated.pop_back();
  repeated += ",\"page-5\":[\"again\"],\"new\":[\"n\"]}";
  writeFile(snapshots() / "page_assets.json", repeated);
  PageAssetSnapshot back = test::run([&]() -> Task<PageAssetSnapshot> {
    PageAssetSnapshot a = co_await local.getPageAssetPrevSnapshot();
    co_return a;
  });
  PageAssetSnapshot expected = sortedLarge;
  // The later value replaces the earlier list rather than being merged with it, and the new page
  // after it is still read.
  expected["page-5"] = {"again"};
  expected["new"] = {"n"};
  EXPECT_EQ(back, expected);
}

// The base of the last sync with one target must never serve as the base
// for another: its items would all look deleted there.
TEST_F(SyncLocalTest, TheBaseBelongsToTheTargetItWasWrittenFor) {
  std::string t1 = makeSyncBaseTarget("c1", "webdav");
  std::string t2 = makeSyncBaseTarget("c2", "s3");
  auto s = state({{"a", "1"}});

  // A snapshot left by a version that recorded no target: foreign to any bound run.
  writeFile(snapshots() / "folder.json", s.toJson());
  // The file is there and can be read, but no target is recorded for it, so a bound service treats
  // it as no base. A service without a target reads it whatever the record says.
  EXPECT_TRUE(prevFolder(SyncLocalService(t1)).snapshots.empty());
  EXPECT_EQ(prevFolder(SyncLocalService()), s);

  saveFolder(SyncLocalService(t1), s);
  EXPECT_EQ(prevFolder(SyncLocalService(t1)), s);
  EXPECT_TRUE(prevFolder(SyncLocalService(t2)).snapshots.empty());
  // Both parts of the target count: the same first part with another second part is still a
  // different target.
  EXPECT_TRUE(prevFolder(SyncLocalService(makeSyncBaseTarget("c1", "s3"))).snapshots.empty());
  EXPECT_EQ(prevFolder(SyncLocalService()), s);

  // Per collection: saving the pages for t2 leaves the folders bound to t1.
  SyncLocalService on2(t2);
  auto p1 = state({{"p", "1"}});
  PageAssetSnapshot x{{"p", {"x"}}};
  test::run([&]() -> Task<void> {
    co_await on2.savePageSnapshot(p1);
    co_await on2.savePageAssetSnapshot(x);
  });
  // Each collection has an entry of its own in the record, so a run that stopped after the pages
  // has not taken the folders away from t1.
  EXPECT_EQ(prevFolder(SyncLocalService(t1)), s);
  SyncLocalService on1(t1);
  auto [pages, assets] = test::run([&]() -> Task<std::pair<SnapshotStateModel, PageAssetSnapshot>> {
    SnapshotStateModel p = co_await on1.getPagePrevSnapshot();
    PageAssetSnapshot a = co_await on1.getPageAssetPrevSnapshot();
    co_return std::make_pair(p, a);
  });
  // The reverse also holds: what was saved for t2 is no base for t1, for pages as well as for
  // assets.
  EXPECT_TRUE(pages.snapshots.empty());
  EXPECT_TRUE(assets.empty());

  // A save by an unbound service is bound to no target afterwards.
  saveFolder(SyncLocalService(), s);
  // The bytes of the snapshot did not change with that save, only the entry in the record went
  // away; a service that skipped the whole save for equal text would still pass the base to t1.
  EXPECT_TRUE(prevFolder(SyncLocalService(t1)).snapshots.empty());

  // An unreadable record reads as none rather than failing the run.
  saveFolder(SyncLocalService(t1), s);
  writeFile(snapshots() / "base_target.json", "{broken");
  // The snapshot file itself is intact, but without a readable record its target is unknown, so it
  // is not used.
  EXPECT_TRUE(prevFolder(SyncLocalService(t1)).snapshots.empty());
  // One more save repairs the record although the snapshot text is the same as before.
  saveFolder(SyncLocalService(t1), s);
  EXPECT_EQ(prevFolder(SyncLocalService(t1)), s);
}

// The ids of the pages that the database file itself holds, without its
// write-ahead log: what a power loss leaves of commits not yet synced.
std::set<std::string> pageIdsInTheFileAlone(const fs::path& database) {
  test::TempDir dir;
  // The copy goes alone into a fresh directory. SQLite looks for the log next to the database
  // under a matching name, finds none there, and so shows only what the main file contains.
  fs::path copy = dir.path() / "alone.sqlite";
  fs::copy_file(database, copy);
  sqlite3* db = nullptr;
  std::set<std::string> ids;
  // A copy that cannot be opened or queried gives an empty set, the same as a table without rows.
  // The test below therefore also demands that its row does appear in the end.
  if (sqlite3_open(copy.c_str(), &db) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT id FROM page_table", -1, &st, nullptr) == SQLITE_OK) {
      while (sqlite3_step(st) == SQLITE_ROW) ids.insert(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    }
    // Finalizing comes before closing, because a connection with open statements does not close. A
    // statement that was never prepared is null, which sqlite3_finalize accepts.
    sqlite3_finalize(st);
  }
  // Outside the condition, since sqlite3_open usually hands out a handle even when it fails, and
  // that one needs closing too.
  sqlite3_close(db);
  return ids;
}

// A base speaks for the rows a run wrote: each is written only once those
// rows are in the database file itself, so that a power loss never leaves a
// base naming rows that the database lost (the next run would take them for
// deletions made here and delete them on the target).
TEST_F(SyncLocalTest, ABaseIsWrittenOnlyOnceTheRowsItSpeaksForAreDurable) {
  const std::string target = makeSyncBaseTarget("c1", "webdav");
  const fs::path database = appSupport() / "database.sqlite";
  struct Save {
    const char* file;
    // Takes the service as a parameter so that the loop can make a new one for each save.
    std::function<Task<void>(SyncLocalService&)> save;
  } saves[] = {
      {"folder.json", [](SyncLocalService& l) { return l.saveFolderSnapshot(state({})); }},
      {"pages.json", [](SyncLocalService& l) { return l.savePageSnapshot(state({})); }},
      {"widget.json", [](SyncLocalService& l) { return l.saveWidgetSnapshot(state({})); }},
  };
  for (const Save& s : saves) {
    PageModel p;
    // A different row for each file: the row of one round is already in the main file by the next
    // and could not show anything there.
    p.id = std::string("row-before-") + s.file;
    p.uid = "localuser";
    p.type = "doc";
    p.content = Json::object();
    p.ctime = p.utime = "2024-01-01 00:00:00";
    test::run([p]() -> Task<void> { co_await insertPageDB(p); });
    // Establishes the starting point: the row is committed but still only in the log. If it were
    // in the main file already, the later check would pass without the save having done anything.
    ASSERT_EQ(pageIdsInTheFileAlone(database).count(p.id), 0u) << "the commit went to the disk at once";
    // The optional separates "the file was never written" from "written while the database file
    // held no rows".
    std::optional<std::set<std::string>> atWrite;
    const std::string file = s.file;
    // The hook is called with the path of a file being written. It injects no fault here but looks
    // at the database file at the moment the snapshot is written, and only the first time.
    setWriteFaultForTests([&](const std::string& path) {
      if (!atWrite && fs::path(path).filename().string() == file) atWrite = pageIdsInTheFileAlone(database);
    });
    auto save = s.save;
    test::run([&]() -> Task<void> {
      SyncLocalService local(target);
      co_await save(local);
    });
    // The hook refers to variables of this round, so it has to be removed before they go out of
    // scope.
    setWriteFaultForTests({});
    ASSERT_TRUE(atWrite) << s.file << " was not written";
    // By the time of the write the row had reached the main file, so the save must have moved the
    // log into it beforehand.
    EXPECT_EQ(atWrite->count(p.id), 1u) << s.file;
  }
}

// A failure between the snapshot and its record must never leave the new
// snapshot under the old target's name: the old target would read items it
// never held as local deletions.
TEST_F(SyncLocalTest, ASnapshotIsNeverRecordedForATargetItWasNotWrittenFor) {
  std::string t1 = makeSyncBaseTarget("c1", "webdav");
  std::string t2 = makeSyncBaseTarget("c2", "s3");
  auto old = state({{"a", "1"}});
  // The second item exists only on t2. Read as the base for t1, it would look like something
  // deleted here.
  auto fresh = state({{"a", "1"}, {"only-on-t2", "1"}});
  // Runs once for a snapshot of states and once for the asset snapshot, as the two are saved
  // through different methods.
  for (const char* collection : {"folder", "page_assets"}) {
    bool pageAssets = std::string(collection) == "page_assets";
    if (pageAssets) {
      test::run([&]() -> Task<void> {
        PageAssetSnapshot x{{"p", {"x"}}};
        SyncLocalService on1(t1);
        co_await on1.savePageAssetSnapshot(x);
      });
    } else {
      saveFolder(SyncLocalService(t1), old);
    }
    // The record write that follows the snapshot's fails (as a crash there would).
    bool snapshotWritten = false;
    std::string snapshotFile = pageAssets ? "page_assets.json" : "folder.json";
    // Throws only for a write to the record that comes after the snapshot has been written. An
    // earlier write to the record goes through, so the save gets to the dangerous point between
    // the two files.
    setWriteFaultForTests([&](const std::string& path) {
      if (path.size() >= snapshotFile.size() && path.compare(path.size() - snapshotFile.size(), std::string::npos, snapshotFile) == 0)
        snapshotWritten = true;
      else if (snapshotWritten && path.find("base_target.json") != std::string::npos)
        throw fs::filesystem_error("injected", path, std::make_error_code(std::errc::io_error));
    });
    std::string code = pageAssets ? codeOf([&]() -> Task<void> {
      PageAssetSnapshot more{{"p", {"x"}}, {"q", {"y"}}};
      SyncLocalService on2(t2);
      co_await on2.savePageAssetSnapshot(more);
    })
                                  : codeOf([&]() -> Task<void> {
                                      SyncLocalService on2(t2);
                                      co_await on2.saveFolderSnapshot(fresh);
                                    });
    setWriteFaultForTests({});
    // The failure of the record is reported like one of the snapshot itself, so the caller does
    // not take the save as done.
    EXPECT_EQ(code, "sync_save_snapshot_err") << collection;
    // Makes sure the fault struck after the snapshot; a failure before it would leave the old
    // state and make the checks below meaningless.
    ASSERT_TRUE(snapshotWritten) << collection;
    if (pageAssets) {
      auto seen = test::run([&]() -> Task<PageAssetSnapshot> {
        SyncLocalService on1(t1);
        PageAssetSnapshot got = co_await on1.getPageAssetPrevSnapshot();
        co_return got;
      });
      // t1 must already have lost its entry when the new snapshot went into place, because the
      // write that failed can no longer remove it.
      EXPECT_TRUE(seen.empty()) << collection;
    } else {
      EXPECT_TRUE(prevFolder(SyncLocalService(t1)).snapshots.empty()) << collection;
      // The new target does not get the snapshot as a base either, since its name was never
      // recorded. Having no base is the outcome meant for a save cut short here.
      EXPECT_TRUE(prevFolder(SyncLocalService(t2)).snapshots.empty()) << collection;
    }
  }
}

// A run bound to an account writes nothing into another one, whatever the
// current account has become meanwhile.
TEST_F(SyncLocalTest, ABoundServiceTouchesNothingOnceTheAccountChanged) {
  useAccount("u1");
  // The second argument ties the service to an account in addition to the target.
  SyncLocalService bound(makeSyncBaseTarget("c1", "webdav"), "u1");
  auto page = PageModel::createEmptyPage();
  page.type = "doc";
  page.uid = "u1";
  auto folder = FolderModel::createNewFolder(std::nullopt, false, "F", "u1");
  // While the account matches, the call works, so the refusals below come from the switch and not
  // from the binding.
  test::run([&]() -> Task<void> { co_await bound.insertPage(page); });
  useAccount("u2");
  using Op = std::function<Task<void>()>;
  const std::vector<Json> widgets{Json{{"id", "w1"}, {"utime", "t"}}};
  const std::vector<std::uint8_t> bytes{'x'};
  const SnapshotStateModel snap = state({{"a", "1"}});
  const PageAssetSnapshot assetSnap{{"p", {"x"}}};
  // Reads are listed next to writes: rows of u2 read by a run for u1 would be as wrong as rows
  // written there.
  const std::pair<const char*, Op> ops[] = {
      {"insertPage", [&]() -> Task<void> { co_await bound.insertPage(page); }},
      {"updatePage", [&]() -> Task<void> { co_await bound.updatePage(page); }},
      {"deletePage", [&]() -> Task<void> { co_await bound.deletePage(page.id); }},
      {"inserFolder", [&]() -> Task<void> { co_await bound.inserFolder(folder); }},
      {"updateFolder", [&]() -> Task<void> { co_await bound.updateFolder(folder); }},
      {"deleteFolder", [&]() -> Task<void> { co_await bound.deleteFolder(folder.id); }},
      {"clearPagesFolder", [&]() -> Task<void> { co_await bound.clearPagesFolder(folder.id); }},
      {"replaceWidgetSyncData",
       [&]() -> Task<void> { co_await bound.replaceWidgetSyncData(widgets); }},
      {"savePageAsset", [&]() -> Task<void> { co_await bound.savePageAsset("a1", page, bytes); }},
      {"deletePageAssets", [&]() -> Task<void> { co_await bound.deletePageAssets(page.id); }},
      {"saveFolderSnapshot", [&]() -> Task<void> { co_await bound.saveFolderSnapshot(snap); }},
      {"savePageSnapshot", [&]() -> Task<void> { co_await bound.savePageSnapshot(snap); }},
      {"savePageAssetSnapshot", [&]() -> Task<void> { co_await bound.savePageAssetSnapshot(assetSnap); }},
      {"getPages", [&]() -> Task<void> { co_await bound.getPages(); }},
      {"readPages", [&]() -> Task<void> { co_await bound.readPages(); }},
      {"takePages", [&]() -> Task<void> { co_await bound.takePages(); }},
      {"getFolderPrevSnapshot", [&]() -> Task<void> { co_await bound.getFolderPrevSnapshot(); }},
      {"getPageCurrentSnapshot", [&]() -> Task<void> { co_await bound.getPageCurrentSnapshot(); }},
  };
  // The name is printed with a failure, as the loop would otherwise not say which operation got
  // through.
  for (const auto& [name, op] : ops) EXPECT_EQ(codeOf(op), "sync_target_changed") << name;
  // Not even an empty directory may appear, which means that the account is checked before a path
  // is asked for.
  EXPECT_FALSE(fs::exists(base("u2")));
  // These queries go by the current account, now u2, and so count what the refused calls might
  // have stored there.
  auto u2Rows = test::run([]() -> Task<std::size_t> {
    std::vector<PageModel> pages = co_await queryPagesDB();
    std::vector<FolderModel> folders = co_await queryFolderDB();
    std::vector<Json> widgets = co_await queryWidgetSyncDataDB();
    co_return pages.size() + folders.size() + widgets.size();
  });
  EXPECT_EQ(u2Rows, 0u);
  // Back on its own account it works again, and the page it stores is the
  // account's whatever uid the record carried.
  useAccount("u1");
  page.uid = "someone-else";
  test::run([&]() -> Task<void> { co_await bound.insertPage(page); });
  auto stored = test::run([&]() -> Task<PageModel> {
    PageModel got = co_await bound.getPage(page.id);
    co_return got;
  });
  // The service replaces the uid of the record with its own account when storing, so a foreign uid
  // in synced data cannot move a page elsewhere.
  EXPECT_EQ(stored.uid, "u1");
}

// The whole mend end to end: a, b were synced with t1; the account now syncs
// with t2, whose folder snapshot exists and is empty.
TEST_F(SyncLocalTest, SwitchingTargetsDeletesNothingLocally) {
  std::string t1 = makeSyncBaseTarget("c1", "webdav");
  auto items = state({{"a", "1"}, {"b", "1"}});
  saveFolder(SyncLocalService(t1), items);
  SyncLocalService on2(makeSyncBaseTarget("c2", "s3"));
  CollectionSnapshotReads reads;
  reads.collection = "folder";
  // The closure owns a copy of the service and needs to be mutable to call it. It reads through
  // t2, for which no folder base is recorded.
  reads.readPrev = [on2]() mutable { return on2.getFolderPrevSnapshot(); };
  reads.readCurrent = [items]() -> Task<SnapshotStateModel> { co_return items; };
  // The target answers with a snapshot that exists but is empty, which is different from having
  // none.
  reads.readServer = []() -> Task<std::optional<SnapshotStateModel>> { co_return SnapshotStateModel{}; };
  reads.targetHasManifest = true;
  auto [push, apply] = test::run([reads]() -> Task<ResolvedOperation> {
    ResolvedOperation r = co_await prepareSyncOperation(reads);
    co_return r;
  });
  // With no base for t2, a and b are new items to push. Had the base of t1 been used, they would
  // be known items now missing on the server, which reads as deleted there, and apply.delete_
  // would list them.
  EXPECT_EQ(push.insert, items.snapshots);
  EXPECT_TRUE(push.delete_.empty());
  EXPECT_TRUE(apply.delete_.empty());
  EXPECT_TRUE(apply.insert.empty());
}

// The service has no account of its own here, so it follows the current one at each call.
TEST_F(SyncLocalTest, CurrentSnapshotsAndRecordsAreTheCurrentAccounts) {
  SyncLocalService local;
  auto folder = FolderModel::createNewFolder(std::nullopt, false, "F", "localuser");
  auto page = PageModel::createEmptyPage();
  page.uid = "localuser";
  page.type = "doc";
  test::run([&]() -> Task<void> {
    co_await local.inserFolder(folder);
    co_await local.insertPage(page);
    std::vector<Json> widgets{Json{{"id", "w1"}, {"utime", "2026-01-01 00:00:00"}}};
    co_await local.replaceWidgetSyncData(widgets);
  });
  useAccount("u2");
  auto other = PageModel::createEmptyPage();
  other.type = "doc";
  // Stores a page while u2 is current; the snapshot and the lookup for localuser below must not
  // see it.
  test::run([&]() -> Task<void> { co_await local.updatePage(other); });
  useAccount("localuser");

  auto [f, p, w] = test::run([&]() -> Task<std::tuple<SnapshotStateModel, SnapshotStateModel, SnapshotStateModel>> {
    SnapshotStateModel fs = co_await local.getFolderCurrentSnapshot();
    SnapshotStateModel ps = co_await local.getPageCurrentSnapshot();
    SnapshotStateModel ws = co_await local.getWidgetCurrentSnapshot();
    co_return std::make_tuple(fs, ps, ws);
  });
  // Each snapshot entry is made of the id and the utime of its row, so it can be stated from the
  // model that was inserted.
  EXPECT_EQ(f, state({{folder.id, folder.utime}}));
  EXPECT_EQ(p, state({{page.id, page.utime}}));
  ASSERT_EQ(w.snapshots.size(), 1u);
  EXPECT_EQ(w.snapshots[0].id, "w1");

  auto [gotPage, gotFolder] = test::run([&]() -> Task<std::pair<PageModel, FolderModel>> {
    PageModel pg = co_await local.getPage(page.id);
    FolderModel fd = co_await local.getFolder(folder.id);
    co_return std::make_pair(pg, fd);
  });
  EXPECT_EQ(gotPage.id, page.id);
  EXPECT_EQ(gotFolder.title, "F");
  // The page does exist, but a lookup by id stays within the account and treats it like one that
  // was never stored, the same error as for the unknown folder.
  EXPECT_EQ(codeOf([&]() -> Task<void> { co_await local.getPage(other.id); }), "other: Bad state: No element");
  EXPECT_EQ(codeOf([&]() -> Task<void> { co_await local.getFolder("nope"); }), "other: Bad state: No element");
}

// The rows read are taken up once by the next take while nothing is
// committed: a write to the pages, or to any other table, has the take read
// the rows again, and what it reads then is what the table holds.
TEST_F(SyncLocalTest, TakePagesGivesTheRowsReadOnlyWhileNothingIsCommitted) {
  // Reading keeps the rows in the service and taking hands them over, so a run can avoid reading
  // the pages twice as long as the database stands still.
  SyncLocalService local(makeSyncBaseTarget("c1", "webdav"), "localuser");
  auto page = PageModel::createEmptyPage();
  page.uid = "localuser";
  page.type = "doc";
  page.content = Json{{"t", "first"}};
  using Rows = std::shared_ptr<const std::vector<PageModel>>;
  auto read = [&](bool take) {
    return test::run([&local, take]() -> Task<Rows> {
      // Picks the call first and awaits it afterwards, so one helper can serve both methods. The
      // task is moved because awaiting uses it up.
      Task<Rows> reading = take ? local.takePages() : local.readPages();
      Rows rows = co_await std::move(reading);
      co_return rows;
    });
  };
  test::run([&]() -> Task<void> { co_await local.insertPage(page); });
  Rows first = read(false);
  ASSERT_EQ(first->size(), 1u);
  // Compares the pointers: the take returns the very object the read produced, without a copy or
  // another query.
  EXPECT_EQ(read(true).get(), first.get());
  Rows again = read(true);
  // The first take emptied the place, so the second one reads again; it is another object with
  // equal content.
  EXPECT_NE(again.get(), first.get()) << "taken once";
  EXPECT_EQ(*again, *first);
  auto asRead = test::run([&]() -> Task<std::vector<PageModel>> {
    std::vector<PageModel> rows = co_await local.getPages();
    co_return rows;
  });
  // The shared rows match what a plain getPages returns, so the shortcut does not change the data.
  EXPECT_EQ(*first, asRead);

  // The second write does not touch the pages at all. It still makes the kept rows unusable, since
  // the rule looks at commits to the database and not at the table concerned.
  const std::pair<const char*, std::function<Task<void>()>> writes[] = {
      {"a page edited",
       [&]() -> Task<void> {
         page.content = Json{{"t", "second"}};
         co_await local.updatePage(page);
       }},
      {"a folder added",
       [&]() -> Task<void> {
         co_await local.inserFolder(FolderModel::createNewFolder(std::nullopt, false, "F", "localuser"));
       }},
  };
  for (const auto& [what, write] : writes) {
    SCOPED_TRACE(what);
    // Holding on to the old rows keeps their memory in use, so the new rows cannot get the same
    // address by chance and spoil the comparison of pointers.
    Rows before = read(false);
    test::run(write);
    Rows after = read(true);
    EXPECT_NE(after.get(), before.get());
    ASSERT_EQ(after->size(), 1u);
    // The first write changes page through its reference, so this compares with the edited
    // content; rows kept from before would still say "first".
    EXPECT_EQ(after->front().content, page.content);
  }
}

// The asset snapshot kept with the rows it was built of is taken up once,
// and only by a take that names those very rows.
TEST_F(SyncLocalTest, AKeptAssetSnapshotIsTakenOnlyWithTheRowsItWasBuiltOf) {
  SyncLocalService local(makeSyncBaseTarget("c1", "webdav"), "localuser");
  auto rows = std::make_shared<const std::vector<PageModel>>(std::vector<PageModel>{PageModel::createEmptyPage()});
  // An equal copy at another address, to show that the match goes by identity and not by content.
  auto equalRows = std::make_shared<const std::vector<PageModel>>(*rows);
  const PageAssetSnapshot built{{"p", {"a", "b"}}};
  local.keepPageAssetSnapshot(rows, built);
  EXPECT_EQ(local.takePageAssetSnapshot(rows), built);
  EXPECT_EQ(local.takePageAssetSnapshot(rows), std::nullopt) << "taken once";
  local.keepPageAssetSnapshot(rows, built);
  // This miss also uses up what was kept, as the next line shows: a take clears the place whether
  // it matched or not, and a later take has to build the snapshot again.
  EXPECT_EQ(local.takePageAssetSnapshot(equalRows), std::nullopt) << "equal rows read again are other rows";
  EXPECT_EQ(local.takePageAssetSnapshot(rows), std::nullopt) << "a take that missed leaves nothing kept";
  local.keepPageAssetSnapshot(rows, built);
  // No rows at all match nothing, even though a snapshot is being kept at that moment.
  EXPECT_EQ(local.takePageAssetSnapshot(nullptr), std::nullopt);
}

// The snapshots saved or read before (by this service or any other) never
// stand in for what the file holds now: a file changed behind the saves
// reads as it is, and a save of the last value writes that value's text
// over whatever the file holds.
TEST_F(SyncLocalTest, SnapshotFilesReadAsTheyAreWhateverWasSavedOrReadBefore) {
  const std::string target = makeSyncBaseTarget("c1", "webdav");
  const auto saved = state({{"a", "1"}, {"b", "2"}});
  const std::string savedText = R"({"snapshots":[{"id":"a","utime":"1"},{"id":"b","utime":"2"}],"version":"1"})";
  // The ids of p are passed as y, x, so the text and the value read back both differ in order from
  // what was handed to the save.
  const PageAssetSnapshot assets{{"p", {"y", "x"}}, {"q", {}}};
  const PageAssetSnapshot sortedAssets{{"p", {"x", "y"}}, {"q", {}}};
  const std::string assetText = R"({"p":["x","y"],"q":[]})";
  auto readBoth = [&] {
    // A new service for each read and each save, so a stale value could only come from something
    // shared between services.
    SyncLocalService local(target);
    return test::run([&local]() -> Task<std::pair<SnapshotStateModel, PageAssetSnapshot>> {
      SnapshotStateModel f = co_await local.getFolderPrevSnapshot();
      PageAssetSnapshot a = co_await local.getPageAssetPrevSnapshot();
      co_return std::make_pair(f, a);
    });
  };
  auto saveBoth = [&] {
    SyncLocalService local(target);
    test::run([&]() -> Task<void> {
      co_await local.saveFolderSnapshot(saved);
      co_await local.savePageAssetSnapshot(assets);
    });
  };
  saveBoth();
  ASSERT_EQ(readFile(snapshots() / "folder.json"), savedText);
  ASSERT_EQ(readFile(snapshots() / "page_assets.json"), assetText);
  EXPECT_EQ(readBoth(), std::make_pair(saved, sortedAssets));

  struct Case {
    const char* what;
    std::string folderText;
    std::string assetText;
    SnapshotStateModel folder;
    PageAssetSnapshot assets;
  };
  // The middle case has the saved values in another layout. It reads as the same state, yet the
  // save has to rewrite it, because what counts is the text in the file and not its meaning.
  const Case cases[] = {
      {"other values", R"({"snapshots":[{"id":"a","utime":"9"}],"version":"1"})", R"({"p":["z"]})",
       state({{"a", "9"}}), PageAssetSnapshot{{"p", {"z"}}}},
      {"the same values written otherwise",
       "{ \"version\": \"1\", \"snapshots\": [{\"utime\":\"1\",\"id\":\"a\"},{\"id\":\"b\",\"utime\":\"2\"}] }",
       "{\"q\": [], \"p\": [\"x\", \"y\"]}", saved, sortedAssets},
      {"the saved texts again", savedText, assetText, saved, sortedAssets},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    writeFile(snapshots() / "folder.json", c.folderText);
    // Both files are changed while the record of targets stays, so they still count as the base
    // for the same target.
    writeFile(snapshots() / "page_assets.json", c.assetText);
    EXPECT_EQ(readBoth(), std::make_pair(c.folder, c.assets));
    // Saves the same value as before. A service that skipped the write because its last save was
    // equal would leave the foreign text in the file.
    saveBoth();
    EXPECT_EQ(readFile(snapshots() / "folder.json"), savedText);
    EXPECT_EQ(readFile(snapshots() / "page_assets.json"), assetText);
    EXPECT_EQ(readBoth(), std::make_pair(saved, sortedAssets));
  }
}

// The directory comes from the current account. The uid inside a page, which may have come from
// elsewhere, has no say in it.
TEST_F(SyncLocalTest, PageAssetsLiveUnderTheCurrentAccountWhateverThePageSays) {
  SyncLocalService local;
  auto page = PageModel::createEmptyPage();
  page.uid = "someone-else";
  auto [before, after] = test::run([&]() -> Task<std::pair<bool, bool>> {
    bool b = co_await local.hasPageAsset(page, "a1");
    std::vector<std::uint8_t> hi{'h', 'i'};
    co_await local.savePageAsset("a1", page, hi);
    bool a = co_await local.hasPageAsset(page, "a1");
    co_return std::make_pair(b, a);
  });
  EXPECT_FALSE(before);
  EXPECT_TRUE(after);
  fs::path assets = base() / "pages" / page.id / "assets";
  // The bytes land under the account that is current by default, in a file named by the asset id.
  EXPECT_EQ(readFile(assets / "a1"), "hi");
  EXPECT_FALSE(fs::exists(appSupport() / "DATA" / "someone-else"));
  EXPECT_TRUE(leftovers(assets).empty());

  test::run([&]() -> Task<void> {
    // Deleting twice has to succeed, for a single asset and for the whole directory, so a run that
    // is repeated after being cut short does not fail on work already done.
    co_await local.deletePageAsset(page.id, "a1");
    co_await local.deletePageAsset(page.id, "a1");  // already gone
    std::vector<std::uint8_t> bytes{'x'};
    co_await local.savePageAsset("a2", page, bytes);
    co_await local.deletePageAssets(page.id);
    co_await local.deletePageAssets(page.id);
  });
  EXPECT_FALSE(fs::exists(assets));
}

TEST_F(SyncLocalTest, IdsThatAreNotOneFileNameAreRefusedBeforeAnyPathIsBuilt) {
  SyncLocalService local;
  fs::create_directories(appSupport() / "DATA");
  // A file outside the directories of the accounts, whose survival is checked after the deletes
  // with bad ids.
  writeFile(appSupport() / "victim", "keep");
  std::vector<std::string> bads = {"", ".", "..", "../../victim", "a/b", "a\\b", std::string("a\0b", 3)};
  for (const std::string& bad : bads) {
    PageModel badPage = PageModel::createEmptyPage();
    badPage.id = bad;
    PageModel good = PageModel::createEmptyPage();
    std::vector<std::uint8_t> one{'1'};
    // The bad text is tried in each position, as page id, asset id and account id, because the
    // parts of a path are checked separately.
    EXPECT_EQ(codeOf([&]() -> Task<void> { co_await local.savePageAsset("x", badPage, one); }), "invalid_path_component");
    EXPECT_EQ(codeOf([&]() -> Task<void> { co_await local.savePageAsset(bad, good, one); }), "invalid_path_component");
    EXPECT_EQ(codeOf([&]() -> Task<void> { co_await local.hasPageAsset(badPage, "x"); }), "invalid_path_component");
    EXPECT_EQ(codeOf([&]() -> Task<void> { co_await local.hasPageAsset(good, bad); }), "invalid_path_component");
    EXPECT_EQ(codeOf([&]() -> Task<void> { co_await local.deletePageAsset(good.id, bad); }), "invalid_path_component");
    EXPECT_EQ(codeOf([&]() -> Task<void> { co_await local.deletePageAssets(bad); }), "invalid_path_component");
    EXPECT_EQ(codeOf([&]() -> Task<void> { co_await local.deleteBaseDirByUid(bad); }), "invalid_path_component");
  }
  EXPECT_EQ(readFile(appSupport() / "victim"), "keep");
  // Some of these calls have a good page and only a bad asset id. Since no pages directory
  // appeared, the asset id too is checked before any directory is created.
  EXPECT_FALSE(fs::exists(base() / "pages"));
}

TEST_F(SyncLocalTest, DeleteBaseDirRemovesTheAccountOnlyAndKeepsLinkTargets) {
  SyncLocalService local;
  // An account that never had a directory can be deleted without an error.
  test::run([&]() -> Task<void> { co_await local.deleteBaseDirByUid("nobody"); });

  writeFile(base("u1") / "snapshots" / "folder.json", "{}");
  // The name u10 begins with u1, so a delete that matched by prefix would take this account along.
  writeFile(base("u10") / "snapshots" / "folder.json", "{}");
  writeFile(appSupport() / "outside" / "keep.txt", "keep");
  // A link inside the account leads to files outside it. The delete has to remove the link itself
  // and must not follow it.
  fs::create_directory_symlink(appSupport() / "outside", base("u1") / "link");
  test::run([&]() -> Task<void> { co_await local.deleteBaseDirByUid("u1"); });
  EXPECT_FALSE(fs::exists(base("u1")));
  EXPECT_TRUE(fs::exists(base("u10") / "snapshots" / "folder.json"));
  EXPECT_EQ(readFile(appSupport() / "outside" / "keep.txt"), "keep");

  useAccount("u10");
  // The variant without an argument takes the current account, which is why u10 is made current
  // first.
  test::run([&]() -> Task<void> { co_await local.deleteBaseDir(); });
  EXPECT_FALSE(fs::exists(base("u10")));
}

}  // namespace
}  // namespace vellari
