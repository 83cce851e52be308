// Uploads and downloads through the WebDAV channel against Apache mod_dav on
// loopback, each compared with `rclone copy` to and from the same server in
// the same run: many small files (200 MB in 1,000 files) and one large file
// (1 GB). Also prints the peak resident memory of the large upload, which
// streams the file and so should stay far below its size.
//
//   bench_webdav_transfer [total MB of the small files, default 200] [MB of the large file, default 1024]
//
// Needs apache2, rclone and the test peers' npm packages
// (scripts/install-deps.sh --test); the server is started with
// tests/peers/peer.sh in a temporary directory and stopped at the end.
// rclone copies one file at a time (--transfers 1), as the channel does.
#include "bench_process.h"
#include "plugins/webdav/webdav_channel.h"
#include "runtime/app_loop.h"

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
#include <vector>

namespace fs = std::filesystem;
using namespace vellari;

namespace {

void writeRandom(const fs::path& path, std::int64_t size, unsigned seed) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<char> chunk(1 << 20);
  std::mt19937 rng(seed);
  for (auto& c : chunk) c = static_cast<char>(rng());
  for (std::int64_t left = size; left > 0;) {
    auto n = static_cast<std::streamsize>(std::min<std::int64_t>(left, static_cast<std::int64_t>(chunk.size())));
    out.write(chunk.data(), n);
    left -= n;
  }
}

std::map<std::string, std::string> readEnv(const fs::path& file) {
  std::map<std::string, std::string> out;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

double seconds(const std::function<void()>& fn) {
  auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A field of /proc/self/status in KiB ("VmHWM", the peak resident set since
// the last reset, or "VmRSS").
long statusKib(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  return -1;
}
void resetPeakRss() { std::ofstream("/proc/self/clear_refs") << "5"; }

void ratio(const std::string& name, const std::string& ref, double a, double b) {
  std::printf("%-40s %.3f s\n%-40s %.3f s\n", name.c_str(), a, ref.c_str(), b);
  std::printf("ratio %-32s to %-36s %.4g\n", name.c_str(), ref.c_str(), b > 0 ? a / b : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  const std::int64_t manyMb = argc > 1 ? std::atoll(argv[1]) : 200;
  const std::int64_t largeMb = argc > 2 ? std::atoll(argv[2]) : 1024;
  const int files = 1000;
  const std::int64_t fileSize = manyMb * 1000 * 1000 / files;
  const std::int64_t largeSize = largeMb * 1024 * 1024;

  const fs::path root = VELLARI_SOURCE_ROOT;
  const std::string work = bench::captureCommand("mktemp -d \"${TMPDIR:-/tmp}/vellari-bench-dav.XXXXXX\" | tr -d '\\n'");
  if (work.empty()) return 1;
  const fs::path dir = work;
  const std::string peerSh = (root / "tests" / "peers" / "peer.sh").string();
  const std::string peerEnv = "VELLARI_PEER_DIR='" + (dir / "peers").string() + "' ";
  if (std::system((peerEnv + "'" + peerSh + "' start apache >/dev/null").c_str()) != 0) {
    std::cerr << "Apache did not start (scripts/install-deps.sh --test installs what it needs)\n";
    return 1;
  }
  auto env = readEnv(dir / "peers" / "apache.env");
  const std::string url = env["VELLARI_APACHE_DAV_URL"];
  const std::string user = env["VELLARI_APACHE_DAV_USER"];
  const std::string password = env["VELLARI_APACHE_DAV_PASSWORD"];

  std::printf("files: %d of %lld bytes; large file: %lld bytes\n", files, static_cast<long long>(fileSize),
              static_cast<long long>(largeSize));
  for (int i = 0; i < files; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "f%04d.bin", i);
    writeRandom(dir / "local" / "many" / name, fileSize, static_cast<unsigned>(i));
  }
  writeRandom(dir / "local" / "large" / "large.bin", largeSize, 7);

  int rc = 0;
  AppLoop::instance().start();
  {
    auto provider = std::make_shared<const PathCloudDriveProvider>(webDavProvider());
    const Json config = {{"endpoint", url}, {"username", user}, {"password", password}, {"baseDir", "ours"}};
    auto channel = [&] { return std::make_shared<PathCloudDriveChannel>(config, "webdav", "bench", provider); };

    const double upMany = seconds([&] {
      runSync([&]() -> Task<void> {
        for (int i = 0; i < files; ++i) {
          char name[32];
          std::snprintf(name, sizeof name, "f%04d.bin", i);
          co_await channel()->updateFileFromFile(std::string("many/") + name,
                                                 (dir / "local" / "many" / name).string());
        }
      });
    });
    std::int64_t downBytes = 0;
    const double downMany = seconds([&] {
      runSync([&]() -> Task<void> {
        for (int i = 0; i < files; ++i) {
          char name[32];
          std::snprintf(name, sizeof name, "f%04d.bin", i);
          ChannelFile file = co_await channel()->getFile(std::string("many/") + name, ChannelResponseType::bytes);
          if (auto* bytes = std::get_if<Bytes>(&file)) downBytes += static_cast<std::int64_t>(bytes->size());
        }
      });
    });
    if (downBytes != fileSize * files) {
      std::cerr << "downloaded " << downBytes << " bytes of " << fileSize * files << "\n";
      rc = 1;
    }

    const long rssBefore = statusKib("VmRSS");
    resetPeakRss();
    const double upLarge = seconds([&] {
      runSync([&]() -> Task<void> {
        co_await channel()->updateFileFromFile("large/large.bin", (dir / "local" / "large" / "large.bin").string());
      });
    });
    const long peakUpload = statusKib("VmHWM");
    std::int64_t largeBack = 0;
    const double downLarge = seconds([&] {
      runSync([&]() -> Task<void> {
        ChannelFile file = co_await channel()->getFile("large/large.bin", ChannelResponseType::bytes);
        if (auto* bytes = std::get_if<Bytes>(&file)) largeBack = static_cast<std::int64_t>(bytes->size());
      });
    });
    if (largeBack != largeSize) {
      std::cerr << "downloaded " << largeBack << " bytes of the large file\n";
      rc = 1;
    }

    // The reference: rclone to the same server, one file at a time.
    const std::string obscured = bench::captureCommand("rclone obscure '" + password + "' | tr -d '\\n'");
    const std::string rclone = "RCLONE_CONFIG='" + (dir / "rclone.conf").string() +
                               "' RCLONE_CONFIG_BENCHDAV_TYPE=webdav RCLONE_CONFIG_BENCHDAV_VENDOR=other "
                               "RCLONE_CONFIG_BENCHDAV_URL='" + url + "' RCLONE_CONFIG_BENCHDAV_USER='" + user +
                               "' RCLONE_CONFIG_BENCHDAV_PASS='" + obscured +
                               "' rclone copy --transfers 1 --checkers 1 --no-check-dest -q ";
    auto rcloneCopy = [&](const std::string& from, const std::string& to) {
      if (std::system((rclone + "'" + from + "' '" + to + "'").c_str()) != 0) rc = 1;
    };
    const double refUpMany = seconds([&] { rcloneCopy((dir / "local" / "many").string(), "benchdav:ref/many"); });
    const double refDownMany = seconds([&] { rcloneCopy("benchdav:ref/many", (dir / "back" / "many").string()); });
    const double refUpLarge = seconds([&] { rcloneCopy((dir / "local" / "large").string(), "benchdav:ref/large"); });
    const double refDownLarge =
        seconds([&] { rcloneCopy("benchdav:ref/large", (dir / "back" / "large").string()); });

    ratio("webdav_upload_1000_files", "rclone_copy_upload_1000_files", upMany, refUpMany);
    ratio("webdav_download_1000_files", "rclone_copy_download_1000_files", downMany, refDownMany);
    ratio("webdav_upload_large_file", "rclone_copy_upload_large_file", upLarge, refUpLarge);
    ratio("webdav_download_large_file", "rclone_copy_download_large_file", downLarge, refDownLarge);
    std::printf("peak resident memory of the large upload: %.1f MiB (%.1f MiB before it), file %.1f MiB\n",
                peakUpload / 1024.0, rssBefore / 1024.0, largeSize / 1048576.0);
    std::printf("ratio %-32s to %-36s %.4g\n", "webdav_upload_peak_rss", "large_file_size",
                peakUpload * 1024.0 / static_cast<double>(largeSize));
  }

  AppLoop::instance().stop();
  if (std::system((peerEnv + "'" + peerSh + "' stop apache >/dev/null").c_str()) != 0) rc = 1;
  fs::remove_all(dir);
  return rc;
}
