// Whole sync runs:
//  - a first run of a collection of pages with attached files (default 1,000
//    pages, 200 MB of files) to the directory-backed target, against `rclone
//    copy` of the collection's files into a directory in the same run: the
//    bytes every copy has to move;
//  - the same first run to Apache mod_dav on loopback through the WebDAV
//    channel, against a plain curl copy of what the run stored (one curl
//    process, one MKCOL per folder and one PUT per file, in the same run,
//    to the same server), and against `rclone copy` of the collection's
//    files (rclone spaces its WebDAV requests about 10 ms apart, so it is
//    printed beside, not held to). Also the WebDAV requests of the run per
//    page, all of them and those that make folders (MKCOLs and the PUTs
//    refused for a missing folder). Apache is started with
//    tests/peers/peer.sh in a temporary directory (scripts/install-deps.sh
//    --test installs it);
//  - at 100, 1,000 and 10,000 pages with a small file each: the first run,
//    full runs over the unchanged collection (five, their median) and the sync state's
//    check of it (see SyncScaleBench below).
//   bench_sync_first_run [PAGES [MEGABYTES [LARGEST_COLLECTION]]]
// (LARGEST_COLLECTION: the series stops at this many pages, default 10,000.)
#include "bench_process.h"
#include "net/http_client.h"
#include "plugins/common/provider_http.h"
#include "plugins/webdav/webdav_channel.h"
#include "providers/sync_provider/sync_provider.h"
#include "runtime/allocator.h"
#include "services/pathservice/local.h"
#include "services/sync/sync.h"
#include "services/sync/sync_run_support.h"
#include "services/sync/target/entity_sync_test_support.h"

#include <unistd.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace vellari::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::size_t gPages = 1000;
std::size_t gMegabytes = 200;
std::size_t gLargestCollection = 10000;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

class SyncRunBench : public EntitySyncTest {
 protected:
  void SetUp() override {
    EntitySyncTest::SetUp();
    // Filling a large collection takes minutes: the service must outlive it.
    FakeWebServiceOptions options;
    options.lifetime = std::chrono::hours(2);
    own = std::make_unique<OwnServiceFixture>(appSupport(), options);
    useDevice("A");
    OwnServiceFixture::signIn();
  }
  void TearDown() override {
    own.reset();
    EntitySyncTest::TearDown();
  }
  SyncManifest runSync() {
    std::optional<SyncManifest> out = run([]() -> Task<std::optional<SyncManifest>> {
      SyncService service;
      SyncManifest manifest = co_await service.sync();
      co_return manifest;
    });
    return *out;
  }
  std::string pageId(std::size_t i) { return "0b6f3c1e-8a4d-4f2b-9c7e-" + std::to_string(1000000000000 + i); }
  // gPages pages with one attached file each, gMegabytes in all; gives the
  // account's local folder, which holds every file.
  fs::path fillCollection() {
    const std::size_t fileBytes = gMegabytes * 1024 * 1024 / gPages;
    std::mt19937_64 rng(7);
    std::string bytes(fileBytes, '\0');
    for (std::size_t i = 0; i < gPages; ++i) {
      for (char& c : bytes) c = static_cast<char>(rng());
      std::string id = pageId(i);
      addPage(id, Json{{"title", "page " + std::to_string(i)}, {"blocks", Json::array({addAsset(id, "file", bytes)})}});
    }
    std::string first = pageId(0);
    std::string u = uid;
    fs::path assetsDir = run([u, first]() -> Task<std::string> {
      std::string d = co_await localPathService().getPageAssetsDirPath(u, first);
      co_return d;
    });
    // <account>/pages/<page>/assets
    return assetsDir.parent_path().parent_path().parent_path();
  }

  std::unique_ptr<OwnServiceFixture> own;
};

TEST_F(SyncRunBench, FirstRunAgainstRcloneCopy) {
  fs::path accountDir = fillCollection();
  auto start = Clock::now();
  SyncManifest manifest = runSync();
  double sync = secondsSince(start);
  ASSERT_TRUE(store->exists(remoteAssetKey(pageId(gPages - 1), "file")));

  fs::path copy = appSupport() / "rclone-copy";
  std::string cmd = "rclone copy --config /dev/null '" + accountDir.string() + "' '" + copy.string() + "'";
  start = Clock::now();
  int rc = std::system(cmd.c_str());
  double reference = secondsSince(start);
  ASSERT_EQ(rc, 0) << "rclone copy failed (is rclone installed? scripts/install-deps.sh --test)";

  std::printf("first run of %zu pages, %zu MB of files: %.2f s; rclone copy of the files: %.2f s (manifest v%lld)\n",
              gPages, gMegabytes, sync, reference, static_cast<long long>(manifest.version()));
  std::printf("ratio first_sync/%zu_pages to rclone_copy/%zu_MB %.4g\n", gPages, gMegabytes, sync / reference);
}

// Apache mod_dav in a temporary directory of its own, for one test.
class ApacheDav {
 public:
  ApacheDav() {
    dir_ = bench::captureCommand("mktemp -d \"${TMPDIR:-/tmp}/vellari-bench-sync-dav.XXXXXX\" | tr -d '\\n'");
    if (dir_.empty()) return;
    env_ = "VELLARI_PEER_DIR='" + (dir_ / "peers").string() + "' ";
    started_ = std::system((env_ + "'" + peerSh() + "' start apache >/dev/null").c_str()) == 0;
    std::ifstream in(dir_ / "peers" / "apache.env");
    std::string line;
    while (std::getline(in, line)) {
      auto eq = line.find('=');
      if (eq != std::string::npos) values_[line.substr(0, eq)] = line.substr(eq + 1);
    }
  }
  ~ApacheDav() {
    if (started_) std::system((env_ + "'" + peerSh() + "' stop apache >/dev/null").c_str());
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  bool started() const { return started_; }
  std::string operator[](const std::string& name) const {
    auto it = values_.find(name);
    return it == values_.end() ? std::string() : it->second;
  }

 private:
  static std::string peerSh() { return (fs::path(VELLARI_SOURCE_ROOT) / "tests" / "peers" / "peer.sh").string(); }

  fs::path dir_;
  std::string env_;
  bool started_ = false;
  std::map<std::string, std::string> values_;
};

TEST_F(SyncRunBench, FirstRunToApacheWebDavAgainstRcloneCopy) {
  ApacheDav apache;
  ASSERT_TRUE(apache.started()) << "Apache did not start (scripts/install-deps.sh --test installs what it needs)";
  const std::string url = apache["VELLARI_APACHE_DAV_URL"];
  const std::string user = apache["VELLARI_APACHE_DAV_USER"];
  const std::string password = apache["VELLARI_APACHE_DAV_PASSWORD"];
  const Json config = {{"endpoint", url}, {"username", user}, {"password", password}, {"baseDir", "ours"}};
  auto provider = std::make_shared<const PathCloudDriveProvider>(webDavProvider());
  registration.reset();
  registration = std::make_unique<ScopedChannelBuilder>(
      std::string(kFakeDirOrigin), [config, provider](const ChannelBuildArgs& args) -> std::shared_ptr<BaseChannel> {
        return std::make_shared<PathCloudDriveChannel>(config, args.origin, args.accountId, provider);
      });

  fs::path accountDir = fillCollection();
  // Every WebDAV request of the run, by method, and the PUTs refused for a
  // missing folder.
  struct Counts {
    std::mutex mu;
    std::map<std::string, std::size_t> byMethod;
    std::size_t refusedPuts = 0;
  };
  auto counts = std::make_shared<Counts>();
  HttpInterceptFn count = [counts](HttpRequest request, HttpChain chain) -> Task<HttpResponse> {
    const std::string method = request.method;
    HttpResponse response = co_await chain.proceed(std::move(request));
    std::lock_guard lock(counts->mu);
    ++counts->byMethod[method];
    if (method == "PUT" && (response.statusCode == 409 || response.statusCode == 404)) ++counts->refusedPuts;
    co_return response;
  };
  auto previous = setProviderHttpInterceptor(makeInterceptor(std::move(count)));
  auto start = Clock::now();
  SyncManifest manifest = runSync();
  double sync = secondsSince(start);
  setProviderHttpInterceptor(previous);
  const fs::path served = fs::path(apache["VELLARI_APACHE_DAV_ROOT"]) / "ours";
  ASSERT_TRUE(fs::exists(served / remoteAssetKey(pageId(gPages - 1), "file")));

  // The curl reference: what the run stored, copied out of the server's
  // folder first (not timed), then sent by one curl process to another
  // folder of the same server: one MKCOL per folder (outermost first), one
  // PUT per file, over the one connection curl keeps.
  const fs::path stored = appSupport() / "curl-source";
  fs::copy(served, stored, fs::copy_options::recursive);
  std::vector<fs::path> folders, files;
  for (const auto& e : fs::recursive_directory_iterator(stored))
    (e.is_directory() ? folders : files).push_back(fs::relative(e.path(), stored));
  std::sort(folders.begin(), folders.end(), [](const fs::path& a, const fs::path& b) {
    const auto depth = [](const fs::path& p) { return std::distance(p.begin(), p.end()); };
    return depth(a) != depth(b) ? depth(a) < depth(b) : a < b;
  });
  const fs::path curlConfig = appSupport() / "curl-reference.conf";
  {
    std::vector<std::string> requests{"request = MKCOL\nurl = \"" + url + "/curlref\"\n"};
    for (const fs::path& f : folders)
      requests.push_back("request = MKCOL\nurl = \"" + url + "/curlref/" + f.generic_string() + "\"\n");
    for (const fs::path& f : files)
      requests.push_back("upload-file = \"" + (stored / f).string() + "\"\nurl = \"" + url + "/curlref/" +
                         f.generic_string() + "\"\n");
    bench::writeCurlRequests(curlConfig, user, password, requests);
  }
  start = Clock::now();
  const int curlRc = std::system(("curl -K '" + curlConfig.string() + "'").c_str());
  const double curlReference = secondsSince(start);
  ASSERT_EQ(curlRc, 0) << "the curl reference failed";
  ASSERT_TRUE(fs::exists(fs::path(apache["VELLARI_APACHE_DAV_ROOT"]) / "curlref" / remoteAssetKey(pageId(gPages - 1), "file")));
  const std::size_t curlRequests = folders.size() + files.size() + 1;

  const std::string obscured = bench::captureCommand("rclone obscure '" + password + "' | tr -d '\\n'");
  const std::string rclone = "RCLONE_CONFIG='" + (appSupport() / "rclone.conf").string() +
                             "' RCLONE_CONFIG_BENCHDAV_TYPE=webdav RCLONE_CONFIG_BENCHDAV_VENDOR=other "
                             "RCLONE_CONFIG_BENCHDAV_URL='" + url + "' RCLONE_CONFIG_BENCHDAV_USER='" + user +
                             "' RCLONE_CONFIG_BENCHDAV_PASS='" + obscured + "' rclone copy -q ";
  auto timedCopy = [&](const std::string& options, const std::string& to) {
    auto begin = Clock::now();
    int rc = std::system((rclone + options + " '" + accountDir.string() + "' 'benchdav:" + to + "'").c_str());
    EXPECT_EQ(rc, 0) << "rclone copy failed (is rclone installed? scripts/install-deps.sh --test)";
    return secondsSince(begin);
  };
  double reference = timedCopy("", "rclone-default");
  double oneAtATime = timedCopy("--transfers 1 --checkers 1", "rclone-one");

  std::size_t requests = 0;
  std::string methods;
  for (const auto& [method, n] : counts->byMethod) {
    requests += n;
    methods += " " + method + "=" + std::to_string(n);
  }
  const std::size_t folderRequests = counts->byMethod["MKCOL"] + counts->refusedPuts;
  std::printf("first run to WebDAV of %zu pages, %zu MB of files: %.2f s; curl MKCOL+PUT of what it stored: %.2f s "
              "(%zu requests: %zu folders, %zu files); rclone copy to the same server: %.2f s, "
              "one file at a time: %.2f s (manifest v%lld)\n",
              gPages, gMegabytes, sync, curlReference, curlRequests, folders.size() + 1, files.size(), reference,
              oneAtATime, static_cast<long long>(manifest.version()));
  std::printf("WebDAV requests of the run: %zu (%s; %zu PUTs refused for a missing folder)\n", requests,
              methods.c_str(), counts->refusedPuts);
  std::printf("ratio first_sync_webdav/%zu_pages to curl_mkcol_put/%zu_MB %.4g\n", gPages, gMegabytes,
              sync / curlReference);
  std::printf("ratio webdav_requests_per_page/%zu_pages to one_page %.4g\n", gPages,
              static_cast<double>(requests) / static_cast<double>(gPages));
  std::printf("ratio webdav_folder_requests_per_page/%zu_pages to one_page %.4g\n", gPages,
              static_cast<double>(folderRequests) / static_cast<double>(gPages));
  std::printf("ratio webdav_requests/%zu_pages to curl_mkcol_put_requests %.4g\n", gPages,
              static_cast<double>(requests) / static_cast<double>(curlRequests));
  std::printf("ratio first_sync_webdav/%zu_pages to rclone_copy_webdav/%zu_MB %.4g\n", gPages, gMegabytes,
              sync / reference);
  std::printf("ratio first_sync_webdav/%zu_pages to rclone_copy_webdav_1_transfer/%zu_MB %.4g\n", gPages,
              gMegabytes, sync / oneAtATime);
}

// A collection of pages with one small attached file each, at 100, 1,000
// and 10,000 pages: the first run (against `rclone copy` of what it wrote on
// the target into another directory: the same files and bytes), a second
// full run over the unchanged collection (against its budget of 0.2 s per
// 10,000 pages, and at 10,000 pages against ten times the run at 1,000: a
// ratio above 1 means a step grows faster than the collection), and the sync
// state's check of the unchanged collection: the target's manifest is the
// one this device wrote, so the check reads the manifest, starts no run and
// reads nothing else.
class SyncScaleBench : public SyncRunBench, public ::testing::WithParamInterface<std::size_t> {
 protected:
  // The second full run's time at each size run so far.
  static std::map<std::size_t, double>& secondRuns() {
    static std::map<std::size_t, double> runs;
    return runs;
  }
};

INSTANTIATE_TEST_SUITE_P(Pages, SyncScaleBench, ::testing::Values(100, 1000, 10000),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                           return std::to_string(info.param);
                         });

TEST_P(SyncScaleBench, FirstRunSecondRunAndTheUnchangedCheck) {
  const std::size_t n = GetParam();
  if (gLargestCollection && n > gLargestCollection) GTEST_SKIP() << "more pages than asked for";
  std::mt19937_64 rng(11);
  std::string bytes(1024, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    for (char& c : bytes) c = static_cast<char>(rng());
    std::string id = pageId(i);
    addPage(id, Json{{"title", "page " + std::to_string(i)}, {"blocks", Json::array({addAsset(id, "file", bytes)})}});
  }
  auto start = Clock::now();
  runSync();
  double firstRun = secondsSince(start);
  ASSERT_TRUE(store->exists(remoteAssetKey(pageId(n - 1), "file")));

  fs::path copy = appSupport() / "rclone-copy-of-target";
  std::string cmd = "rclone copy --config /dev/null '" + store->root().string() + "' '" + copy.string() + "'";
  start = Clock::now();
  int rc = std::system(cmd.c_str());
  double copyTime = secondsSince(start);
  ASSERT_EQ(rc, 0) << "rclone copy failed (is rclone installed? scripts/install-deps.sh --test)";
  std::size_t targetFiles = store->keys().size();
  // The copy's files go to disk before the run is timed: their writeback is
  // the reference's cost, not a flush the run after it should wait behind.
  ::sync();

  // The full run over the unchanged collection, five times (VELLARI_BENCH_SECOND_RUNS=K: K times); its
  // time is their median, as the other benchmarks take the median of their rounds. The first of them
  // is printed beside it.
  int repeats = 5;
  if (const char* k = std::getenv("VELLARI_BENCH_SECOND_RUNS"); k && std::atoi(k) > 0) repeats = std::atoi(k);
  std::size_t before = store->log().size();
  std::vector<double> times;
  std::size_t secondRunRequests = 0;
  for (int i = 0; i < repeats; ++i) {
    auto begin = Clock::now();
    runSync();
    times.push_back(secondsSince(begin));
    if (i == 0) secondRunRequests = store->log().size() - before;
  }
  const double firstSecondRun = times.front();
  std::string line;
  for (double t : times) line += " " + std::to_string(t);
  std::sort(times.begin(), times.end());
  const double secondRun = times[times.size() / 2];
  secondRuns()[n] = secondRun;
  std::printf("second full runs of %zu pages:%s; median %.4f s\n", n, line.c_str(), secondRun);

  // What the 5 s and 300 s timers and the app's resume do: look whether the
  // target changed, and start a run only when it did.
  auto notifier = std::make_shared<SyncStateNotifier>();
  before = store->log().size();
  start = Clock::now();
  run([notifier]() -> Task<void> { co_await notifier->checkRemoteUpdate("timer"); });
  double check = secondsSince(start);
  std::vector<std::string> requests(store->log().begin() + static_cast<std::ptrdiff_t>(before), store->log().end());
  std::size_t manifestReads = 0;
  for (const std::string& op : requests) {
    manifestReads += op == "getFile vellari/DATA/" + uid + "/snapshots/manifest.json";
  }

  std::printf("%zu pages with a 1 KiB file each: first run %.3f s (rclone copy of the target's %zu files %.3f s); "
              "second full run %.4f s (median; the first %.4f s), %zu target requests; the check of the unchanged collection %.4f s, "
              "%zu target requests (%zu manifest reads)\n",
              n, firstRun, targetFiles, copyTime, secondRun, firstSecondRun, secondRunRequests, check, requests.size(),
              manifestReads);
  for (const std::string& op : requests) std::printf("  %s\n", op.c_str());
  std::printf("ratio first_sync_1KiB_files/%zu_pages to rclone_copy_of_the_target/%zu_files %.4g\n", n, targetFiles,
              firstRun / copyTime);
  std::printf("ratio second_full_sync/%zu_pages to budget_0.2_s_per_10000_pages %.4g\n", n,
              secondRun / (0.2 * static_cast<double>(n) / 10000.0));
  auto tenth = secondRuns().find(n / 10);
  if (tenth != secondRuns().end() && tenth->second > 0) {
    std::printf("ratio second_full_sync_growth/%zu_pages to 10x_second_full_sync/%zu_pages %.4g\n", n, n / 10,
                secondRun / (10 * tenth->second));
  }
  std::printf("ratio unchanged_check_requests/%zu_pages to one_manifest_read %.4g\n", n,
              static_cast<double>(requests.size()));
  EXPECT_EQ(requests.size(), 1u);
  EXPECT_EQ(manifestReads, 1u);
}

}  // namespace
}  // namespace vellari::test

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (argc > 1) vellari::test::gPages = std::strtoul(argv[1], nullptr, 10);
  if (argc > 2) vellari::test::gMegabytes = std::strtoul(argv[2], nullptr, 10);
  if (argc > 3) vellari::test::gLargestCollection = std::strtoul(argv[3], nullptr, 10);
  // The allocator as the app sets it up when it starts.
  vellari::tuneAllocator();
  vellari::AppLoop::instance().start();
  int rc = RUN_ALL_TESTS();
  vellari::AppLoop::instance().stop();
  return rc;
}
