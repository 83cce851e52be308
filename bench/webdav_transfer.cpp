// Uploads and downloads through the WebDAV channel against Apache mod_dav on
// loopback, each compared with `rclone copy` to and from the same server in
// the same run: many small files (200 MB in 1,000 files) and one large file
// (1 GB). Also prints the peak resident memory of the large upload, which
// streams the file and so should stay far below its size, and of the large
// download, which holds the file once.
//
//   bench_webdav_transfer [total MB of the small files, default 200] [MB of the large file, default 1024]
//
// Needs apache2, rclone and the test peers' npm packages
// (scripts/install-deps.sh --test); the server is started with
// tests/peers/peer.sh in a temporary directory and stopped at the end.
// rclone copies one file at a time (--transfers 1), as the channel does. The
// many small files' upload is also held against plain curl (one process,
// one MKCOL per folder, one PUT per file, on one kept connection): rclone
// spaces its WebDAV requests about 10 ms apart, curl does not.
#include "bench_process.h"
#include "bench_transfer.h"
#include "plugins/webdav/webdav_channel.h"
#include "runtime/allocator.h"
#include "runtime/app_loop.h"
#include "support/resident_memory.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace fs = std::filesystem;
using namespace vellari;

namespace {

void ratio(const std::string& name, const std::string& ref, double a, double b) {
  std::printf("%-40s %.3f s\n%-40s %.3f s\n", name.c_str(), a, ref.c_str(), b);
  std::printf("ratio %-32s to %-36s %.4g\n", name.c_str(), ref.c_str(), b > 0 ? a / b : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  // The allocator as the app sets it when it starts.
  vellari::tuneAllocator();
  const auto run = bench::startTransferRun(argc, argv, "dav");
  if (!run) return 1;
  const fs::path& dir = run->dir;
  const int files = run->files;
  const std::int64_t fileSize = run->fileSize;
  const std::int64_t largeSize = run->largeSize;
  if (std::system((run->peer + "start apache >/dev/null").c_str()) != 0) {
    std::cerr << "Apache did not start (scripts/install-deps.sh --test installs what it needs)\n";
    return 1;
  }
  auto env = bench::readEnvFile(dir / "peers" / "apache.env");
  const std::string url = env["VELLARI_APACHE_DAV_URL"];
  const std::string user = env["VELLARI_APACHE_DAV_USER"];
  const std::string password = env["VELLARI_APACHE_DAV_PASSWORD"];

  std::printf("files: %d of %lld bytes; large file: %lld bytes\n", files, static_cast<long long>(fileSize),
              static_cast<long long>(largeSize));
  auto fileName = [](int i) {
    char name[32];
    std::snprintf(name, sizeof name, "f%04d.bin", i);
    return std::string(name);
  };
  for (int i = 0; i < files; ++i) bench::writeRandomFile(dir / "local" / "many" / fileName(i), fileSize, static_cast<unsigned>(i));

  int rc = 0;
  AppLoop::instance().start();
  {
    auto provider = std::make_shared<const PathCloudDriveProvider>(webDavProvider());
    auto channelIn = [&](const std::string& baseDir) {
      const Json config = {{"endpoint", url}, {"username", user}, {"password", password}, {"baseDir", baseDir}};
      return std::make_shared<PathCloudDriveChannel>(config, "webdav", "bench", provider);
    };
    auto channel = [&] { return channelIn("ours"); };
    // Frees the server's disk between the phases.
    auto removeRemote = [&](const std::string& baseDir, const std::string& folder) {
      runSync([&]() -> Task<void> { co_await channelIn(baseDir)->removeDir(folder); });
    };

    // The reference: rclone to the same server, one file at a time.
    const std::string obscured = bench::captureCommand("rclone obscure '" + password + "' | tr -d '\\n'");
    const std::string rclone = "RCLONE_CONFIG='" + (dir / "rclone.conf").string() +
                               "' RCLONE_CONFIG_BENCHDAV_TYPE=webdav RCLONE_CONFIG_BENCHDAV_VENDOR=other "
                               "RCLONE_CONFIG_BENCHDAV_URL='" + url + "' RCLONE_CONFIG_BENCHDAV_USER='" + user +
                               "' RCLONE_CONFIG_BENCHDAV_PASS='" + obscured +
                               "' rclone copy --transfers 1 --checkers 1 --multi-thread-streams 0 --no-check-dest -q ";
    auto rcloneCopy = [&](const std::string& from, const std::string& to) {
      if (std::system((rclone + "'" + from + "' '" + to + "'").c_str()) != 0) rc = 1;
    };

    // Many small files.
    const double upMany = bench::secondsOf([&] {
      runSync([&]() -> Task<void> {
        for (int i = 0; i < files; ++i)
          co_await channel()->updateFileFromFile("many/" + fileName(i), (dir / "local" / "many" / fileName(i)).string());
      });
    });
    std::int64_t downBytes = 0;
    const double downMany = bench::secondsOf([&] {
      runSync([&]() -> Task<void> {
        for (int i = 0; i < files; ++i) {
          ChannelFile file = co_await channel()->getFile("many/" + fileName(i), ChannelResponseType::bytes);
          if (auto* bytes = std::get_if<Bytes>(&file)) downBytes += static_cast<std::int64_t>(bytes->size());
        }
      });
    });
    if (downBytes != fileSize * files) {
      std::cerr << "downloaded " << downBytes << " bytes of " << fileSize * files << "\n";
      rc = 1;
    }
    removeRemote("ours", "many");
    const fs::path curlConfig = dir / "curl-upload.conf";
    {
      std::vector<std::string> requests{"request = MKCOL\nurl = \"" + url + "/curlref\"\n",
                                        "request = MKCOL\nurl = \"" + url + "/curlref/many\"\n"};
      for (int i = 0; i < files; ++i)
        requests.push_back("upload-file = \"" + (dir / "local" / "many" / fileName(i)).string() + "\"\nurl = \"" +
                           url + "/curlref/many/" + fileName(i) + "\"\n");
      bench::writeCurlRequests(curlConfig, user, password, requests);
    }
    const double curlUpMany = bench::secondsOf([&] {
      if (std::system(("curl -K '" + curlConfig.string() + "'").c_str()) != 0) rc = 1;
    });
    removeRemote("curlref", "many");
    const double refUpMany = bench::secondsOf([&] { rcloneCopy((dir / "local" / "many").string(), "benchdav:ref/many"); });
    const double refDownMany = bench::secondsOf([&] { rcloneCopy("benchdav:ref/many", (dir / "back" / "many").string()); });
    removeRemote("ref", "many");
    fs::remove_all(dir / "local" / "many");
    fs::remove_all(dir / "back" / "many");

    // One large file. At most two copies of it are on disk at any time: the
    // local one and the server's, then the server's and rclone's download.
    bench::writeRandomFile(dir / "local" / "large" / "large.bin", largeSize, 7);
    const long rssBeforeUpload = test::statusKib("VmRSS");
    test::resetPeakResident();
    const double upLarge = bench::secondsOf([&] {
      runSync([&]() -> Task<void> {
        co_await channel()->updateFileFromFile("large/large.bin", (dir / "local" / "large" / "large.bin").string());
      });
    });
    const long peakUpload = test::statusKib("VmHWM");
    std::int64_t largeBack = 0;
    const long rssBeforeDownload = test::statusKib("VmRSS");
    test::resetPeakResident();
    const double downLarge = bench::settledSecondsOf([&] {
      runSync([&]() -> Task<void> {
        ChannelFile file = co_await channel()->getFile("large/large.bin", ChannelResponseType::bytes);
        if (auto* bytes = std::get_if<Bytes>(&file)) largeBack = static_cast<std::int64_t>(bytes->size());
      });
    });
    const long peakDownload = test::statusKib("VmHWM");
    if (largeBack != largeSize) {
      std::cerr << "downloaded " << largeBack << " bytes of the large file\n";
      rc = 1;
    }
    const bench::LargeFileDownloads toFiles = bench::timeLargeFileDownloads(
        channel, dir / "local" / "large" / "large.bin", "large/large.bin", "large/asset.bin", dir / "downloads");
    if (!toFiles.ok) rc = 1;
    removeRemote("ours", "large");
    const double refUpLarge = bench::secondsOf([&] { rcloneCopy((dir / "local" / "large").string(), "benchdav:ref/large"); });
    fs::remove_all(dir / "local" / "large");
    const double refDownLarge = bench::medianSettledSecondsOf(
        bench::largeDownloadRounds(), [&] { rcloneCopy("benchdav:ref/large", (dir / "back" / "large").string()); },
        [&] { fs::remove_all(dir / "back" / "large"); });
    removeRemote("ref", "large");
    fs::remove_all(dir / "back");

    ratio("webdav_upload_1000_files", "rclone_copy_upload_1000_files", upMany, refUpMany);
    ratio("webdav_upload_1000_files", "curl_put_1000_files", upMany, curlUpMany);
    ratio("webdav_download_1000_files", "rclone_copy_download_1000_files", downMany, refDownMany);
    ratio("webdav_upload_large_file", "rclone_copy_upload_large_file", upLarge, refUpLarge);
    ratio("webdav_download_large_file", "rclone_copy_download_large_file", downLarge, refDownLarge);
    // Memory: the peak resident set during the transfer against the file's
    // size. The upload streams the file; the download hands the whole file
    // out in memory, so about 1 is the least it can take.
    std::printf("peak resident memory of the large upload: %.1f MiB (%.1f MiB before it), file %.1f MiB\n",
                peakUpload / 1024.0, rssBeforeUpload / 1024.0, largeSize / 1048576.0);
    std::printf("peak resident memory of the large download: %.1f MiB (%.1f MiB before it)\n", peakDownload / 1024.0,
                rssBeforeDownload / 1024.0);
    std::printf("ratio %-32s to %-36s %.4g\n", "webdav_upload_peak_rss", "large_file_size",
                peakUpload * 1024.0 / static_cast<double>(largeSize));
    std::printf("ratio %-32s to %-36s %.4g\n", "webdav_download_peak_rss", "large_file_size",
                peakDownload * 1024.0 / static_cast<double>(largeSize));
    bench::printLargeFileDownloads("webdav", "rclone_copy", toFiles, refDownLarge, largeSize);
  }

  AppLoop::instance().stop();
  if (std::system((run->peer + "stop apache >/dev/null").c_str()) != 0) rc = 1;
  fs::remove_all(dir);
  return rc;
}
