// Shared by the transfer benchmarks (a channel against rclone on the same
// server): the test files, a started peer's environment, the timed transfers
// of both sides, the peak resident memory of the large upload and the printed
// ratios.
#pragma once

#include "bench_process.h"
#include "runtime/app_loop.h"
#include "services/sync/core/server/asset_download.h"
#include "services/sync/core/server/channels/base.h"
#include "services/sync/core/server/crypto.h"
#include "support/resident_memory.h"
#include "utils/piece_writer.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace vellari::bench {

// A file of `size` pseudo-random bytes (its parent folders made).
inline void writeRandomFile(const std::filesystem::path& path, std::int64_t size, unsigned seed) {
  std::filesystem::create_directories(path.parent_path());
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

// The NAME=value lines of an env file (as tests/peers/peer.sh writes them).
inline std::map<std::string, std::string> readEnvFile(const std::filesystem::path& file) {
  std::map<std::string, std::string> out;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

// The start of a transfer benchmark: its sizes from the arguments (the small
// files' total in MB, default 200, and the large file in MiB, default 1024,
// over 1,000 small files), a fresh work folder named after `name`, and the
// peer script run with its peers kept below that folder. nullopt when no work
// folder could be made.
struct TransferRun {
  int files = 1000;
  std::int64_t fileSize = 0;
  std::int64_t largeSize = 0;
  std::filesystem::path dir;
  // The prefix of a peer-script command: `peer + "start apache"`.
  std::string peer;
};

inline std::optional<TransferRun> startTransferRun(int argc, char** argv, const std::string& name) {
  TransferRun run;
  const std::int64_t manyMb = argc > 1 ? std::atoll(argv[1]) : 200;
  const std::int64_t largeMb = argc > 2 ? std::atoll(argv[2]) : 1024;
  run.fileSize = manyMb * 1000 * 1000 / run.files;
  run.largeSize = largeMb * 1024 * 1024;
  const std::string work =
      captureCommand("mktemp -d \"${TMPDIR:-/tmp}/vellari-bench-" + name + ".XXXXXX\" | tr -d '\\n'");
  if (work.empty()) return std::nullopt;
  run.dir = work;
  const std::filesystem::path root = VELLARI_SOURCE_ROOT;
  run.peer = "VELLARI_PEER_DIR='" + (run.dir / "peers").string() + "' '" +
             (root / "tests" / "peers" / "peer.sh").string() + "' ";
  return run;
}

inline double secondsOf(const std::function<void()>& fn) {
  auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The seconds of a large download, begun once the page cache's dirty pages
// are on disk (sync, not timed). The files the benchmark has just written
// (the local file, the server's copy of an upload: a GiB or more) would
// otherwise go out to disk during whichever download came next, as the
// kernel holds dirty pages for minutes until a threshold forces them out,
// and only that side would pay for them.
inline double settledSecondsOf(const std::function<void()>& fn) {
  ::sync();
  return secondsOf(fn);
}

// How many times each large download runs (VELLARI_BENCH_DOWNLOAD_ROUNDS,
// default 3): one download of a GiB moves with the disk's writeback and
// whatever else the machine does in those seconds, so each side's time is
// the median of its rounds.
inline int largeDownloadRounds() {
  if (const char* n = std::getenv("VELLARI_BENCH_DOWNLOAD_ROUNDS"); n && std::atoi(n) > 0) return std::atoi(n);
  return 3;
}

// The middle one of `times` (not empty).
inline double medianOf(std::vector<double> times) {
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// The median of `rounds` settled runs of `fn`; `after` (not timed) runs
// after each, to check and remove what it brought.
inline double medianSettledSecondsOf(int rounds, const std::function<void()>& fn,
                                     const std::function<void()>& after) {
  std::vector<double> times;
  for (int i = 0; i < rounds; ++i) {
    times.push_back(settledSecondsOf(fn));
    after();
  }
  return medianOf(std::move(times));
}


// The test files: `count` files of `fileSize` bytes in local/many and one of
// `largeSize` bytes in local/large.
struct TransferFiles {
  std::filesystem::path local;
  int count = 0;
  std::int64_t fileSize = 0;
  std::int64_t largeSize = 0;

  static std::string name(int i) {
    char out[32];
    std::snprintf(out, sizeof out, "f%04d.bin", i);
    return out;
  }
  void write() const {
    std::printf("files: %d of %lld bytes; large file: %lld bytes\n", count, static_cast<long long>(fileSize),
                static_cast<long long>(largeSize));
    for (int i = 0; i < count; ++i) writeRandomFile(local / "many" / name(i), fileSize, static_cast<unsigned>(i));
    writeRandomFile(local / "large" / "large.bin", largeSize, 7);
  }
};


// A receiver that writes a download to a local file as it arrives (as
// rclone does, without a flush to disk), on a thread of its own as the app's
// receivers write theirs (BackgroundPieceWriter). Only a download begun
// again cuts the file back: ext4 takes a truncation to nothing as a file
// being replaced, and writes such a file out to disk when it is closed (its
// auto_da_alloc rule), which cost a 1 GiB download a second or more that
// neither the channel nor rclone spends.
class LocalFileSink : public ByteSink {
 public:
  explicit LocalFileSink(const std::filesystem::path& path)
      : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)),
        pieces_([this](const std::uint8_t* data, std::size_t size) { writeOut(data, size); }) {}
  ~LocalFileSink() override {
    if (fd_ >= 0) ::close(fd_);
  }
  void restart(std::optional<std::uint64_t>) override {
    if (fd_ < 0) throw std::runtime_error("cannot restart");
    pieces_.drop();
    if (!written_) return;
    if (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) != 0) throw std::runtime_error("cannot restart");
    written_ = false;
  }
  bool write(const std::uint8_t* data, std::size_t size) override {
    if (fd_ < 0) return false;
    pieces_.write(data, size);
    return true;
  }
  // The writer gathers the pieces itself.
  std::size_t gatherUpTo() const override { return 0; }
  bool close() {
    bool ok = fd_ >= 0;
    try {
      pieces_.finish();
    } catch (const std::exception&) {
      ok = false;
    }
    if (fd_ >= 0 && ::close(fd_) != 0) ok = false;
    fd_ = -1;
    return ok;
  }

 private:
  void writeOut(const std::uint8_t* data, std::size_t size) {
    written_ = written_ || size > 0;
    while (size > 0) {
      const ssize_t n = ::write(fd_, data, size);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw std::runtime_error("cannot write the downloaded file");
      data += n;
      size -= static_cast<std::size_t>(n);
    }
  }
  int fd_;
  // Set by the writing thread, read once the pieces have settled.
  bool written_ = false;
  BackgroundPieceWriter pieces_;
};

// True when the two files hold the same bytes.
inline bool sameFileContent(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
  if (!x || !y) return false;
  std::vector<char> p(1 << 20), q(1 << 20);
  for (;;) {
    x.read(p.data(), static_cast<std::streamsize>(p.size()));
    y.read(q.data(), static_cast<std::streamsize>(q.size()));
    if (x.gcount() != y.gcount()) return false;
    if (x.gcount() == 0) return true;
    if (!std::equal(p.begin(), p.begin() + x.gcount(), q.begin())) return false;
  }
}

// Copies `from` into a new file `to` in pieces of a MiB and flushes it to
// disk.
inline bool copyDurably(const std::filesystem::path& from, const std::filesystem::path& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  bool ok = in >= 0 && out >= 0;
  std::vector<char> piece(1 << 20);
  while (ok) {
    const ssize_t n = ::read(in, piece.data(), piece.size());
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    ok = ::write(out, piece.data(), static_cast<std::size_t>(n)) == n;
  }
  ok = ok && ::fsync(out) == 0;
  if (in >= 0) ::close(in);
  if (out >= 0 && ::close(out) != 0) ok = false;
  return ok;
}

// The large file downloaded into local files: through the channel's
// receiver into a plain file, and as the sync engine brings an attached file
// (its masked envelope on the target, unmasked on the way into the page's
// asset file, which replaces it once flushed to disk). Seconds, and the peak
// resident memory (KiB) of each.
struct LargeFileDownloads {
  double toFile = 0, asset = 0;
  // The same bytes copied from the page cache into a new file flushed to
  // disk: the least an attached file's download can take, as it too is on
  // disk before it replaces the page's file.
  double durableWrite = 0;
  long peakToFile = 0, peakAsset = 0, rssBefore = 0;
  bool ok = true;
};

inline LargeFileDownloads timeLargeFileDownloads(const std::function<std::shared_ptr<BaseChannel>()>& channel,
                                                 const std::filesystem::path& original, const std::string& plainKey,
                                                 const std::string& assetKey, const std::filesystem::path& work) {
  namespace fs = std::filesystem;
  LargeFileDownloads d;
  fs::create_directories(work);
  const fs::path streamed = work / "streamed.bin";
  const int rounds = largeDownloadRounds();
  d.rssBefore = test::statusKib("VmRSS");
  test::resetPeakResident();
  d.toFile = medianSettledSecondsOf(
      rounds,
      [&] {
        runSync([&]() -> Task<void> {
          auto sink = std::make_shared<LocalFileSink>(streamed);
          bool found = co_await channel()->getFileInto(plainKey, sink);
          if (!found || !sink->close()) d.ok = false;
        });
      },
      [&] {
        if (!sameFileContent(original, streamed)) {
          std::cerr << "the large file streamed to a file differs from the original\n";
          d.ok = false;
        }
        fs::remove(streamed);
      });
  d.peakToFile = test::statusKib("VmHWM");

  // The masked envelope, made as the upload makes it, and stored.
  const std::string secret = "bench-account-secret";
  const std::array<std::uint8_t, 12> nonce = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const fs::path masked = work / "asset.masked";
  {
    std::ifstream in(original, std::ios::binary);
    std::ofstream out(masked, std::ios::binary | std::ios::trunc);
    Bytes header = SyncServerCryptoService::buildAssetHeader(nonce);
    out.write(reinterpret_cast<const char*>(header.data()), static_cast<std::streamsize>(header.size()));
    SyncAssetMask mask(SyncAssetMask::buildSeed(secret, nonce));
    std::vector<std::uint8_t> chunk(1 << 20);
    while (in.read(reinterpret_cast<char*>(chunk.data()), static_cast<std::streamsize>(chunk.size())) || in.gcount() > 0) {
      auto n = static_cast<std::size_t>(in.gcount());
      mask.transform(chunk.data(), n);
      out.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(n));
    }
  }
  runSync([&]() -> Task<void> { co_await channel()->updateFileFromFile(assetKey, masked.string()); });
  fs::remove(masked);
  SyncServerCryptoService crypto([secret]() -> Task<std::string> { co_return secret; });
  const fs::path asset = work / "asset.bin";
  // Each round of the download is followed by a round of the durable copy,
  // so that both meet the disk as it is then.
  const fs::path copy = work / "durable.bin";
  std::vector<double> durableWrites;
  test::resetPeakResident();
  d.asset = medianSettledSecondsOf(
      rounds,
      [&] {
        runSync([&]() -> Task<void> {
          std::shared_ptr<BaseChannel> c = channel();
          AssetFileDownload got = co_await downloadAssetFile(*c, assetKey, crypto, asset.string());
          if (!got.found || got.channelFailure || got.decodeFailure || got.localFailure) d.ok = false;
        });
      },
      [&] {
        if (!sameFileContent(original, asset)) {
          std::cerr << "the large attached file differs from the original after its download\n";
          d.ok = false;
        }
        fs::remove(asset);
        durableWrites.push_back(settledSecondsOf([&] {
          if (!copyDurably(original, copy)) d.ok = false;
        }));
        fs::remove(copy);
      });
  d.peakAsset = test::statusKib("VmHWM");
  d.durableWrite = medianOf(std::move(durableWrites));
  return d;
}

// The two downloads against rclone's download of the large file, and their
// peak resident memory against the file's size.
inline void printLargeFileDownloads(const std::string& ours, const std::string& ref, const LargeFileDownloads& d,
                                    double refDownLarge, std::int64_t largeSize) {
  std::printf("%-40s %.3f s\n%-40s %.3f s\n%-40s %.3f s\n", (ours + "_download_large_to_file").c_str(), d.toFile,
              (ours + "_download_large_asset").c_str(), d.asset, (ref + "_download_large_file").c_str(), refDownLarge);
  std::printf("ratio %-32s to %-36s %.4g\n", (ours + "_download_large_to_file").c_str(),
              (ref + "_download_large_file").c_str(), refDownLarge > 0 ? d.toFile / refDownLarge : 0.0);
  std::printf("ratio %-32s to %-36s %.4g\n", (ours + "_download_large_asset").c_str(),
              (ref + "_download_large_file").c_str(), refDownLarge > 0 ? d.asset / refDownLarge : 0.0);
  std::printf("%-40s %.3f s\n", "durable_write_large_file", d.durableWrite);
  std::printf("ratio %-32s to %-36s %.4g\n", (ours + "_download_large_asset").c_str(), "durable_write_large_file",
              d.durableWrite > 0 ? d.asset / d.durableWrite : 0.0);
  std::printf("peak resident memory of the large download to a file: %.1f MiB, of the attached file: %.1f MiB "
              "(%.1f MiB before them), file %.1f MiB\n",
              d.peakToFile / 1024.0, d.peakAsset / 1024.0, d.rssBefore / 1024.0, largeSize / 1048576.0);
  std::printf("ratio %-32s to %-36s %.4g\n", (ours + "_to_file_peak_rss").c_str(), "large_file_size",
              d.peakToFile * 1024.0 / static_cast<double>(largeSize));
  std::printf("ratio %-32s to %-36s %.4g\n", (ours + "_asset_peak_rss").c_str(), "large_file_size",
              d.peakAsset * 1024.0 / static_cast<double>(largeSize));
}

// The four transfers of one side, in seconds, and the resident memory (KiB)
// before and at the peak of the large upload (the channel's side only).
struct TransferTimes {
  double upMany = 0, downMany = 0, upLarge = 0, downLarge = 0;
  long rssBefore = 0, peakUpload = 0;
  // The large file into local files (timeChannel only).
  LargeFileDownloads toFiles;
  bool ok = true;
};

// Our side: every small file up to <prefix>many/<name> through a new
// channel each (as the sync engine resolves one per operation), each read
// back as bytes, then the large file to <prefix>large/large.bin and back.
inline TransferTimes timeChannel(const std::function<std::shared_ptr<BaseChannel>()>& channel,
                                 const TransferFiles& files, const std::string& prefix) {
  TransferTimes t;
  t.upMany = secondsOf([&] {
    runSync([&]() -> Task<void> {
      for (int i = 0; i < files.count; ++i) {
        const std::string name = TransferFiles::name(i);
        co_await channel()->updateFileFromFile(prefix + "many/" + name, (files.local / "many" / name).string());
      }
    });
  });
  std::int64_t downBytes = 0;
  t.downMany = secondsOf([&] {
    runSync([&]() -> Task<void> {
      for (int i = 0; i < files.count; ++i) {
        ChannelFile file = co_await channel()->getFile(prefix + "many/" + TransferFiles::name(i),
                                                       ChannelResponseType::bytes);
        if (auto* bytes = std::get_if<Bytes>(&file)) downBytes += static_cast<std::int64_t>(bytes->size());
      }
    });
  });
  if (downBytes != files.fileSize * files.count) {
    std::cerr << "downloaded " << downBytes << " bytes of " << files.fileSize * files.count << "\n";
    t.ok = false;
  }
  t.rssBefore = test::statusKib("VmRSS");
  test::resetPeakResident();
  t.upLarge = secondsOf([&] {
    runSync([&]() -> Task<void> {
      co_await channel()->updateFileFromFile(prefix + "large/large.bin", (files.local / "large" / "large.bin").string());
    });
  });
  t.peakUpload = test::statusKib("VmHWM");
  t.toFiles = timeLargeFileDownloads(channel, files.local / "large" / "large.bin", prefix + "large/large.bin",
                                     prefix + "large/asset.bin", files.local / "downloads");
  if (!t.toFiles.ok) t.ok = false;
  std::int64_t largeBack = 0;
  t.downLarge = settledSecondsOf([&] {
    runSync([&]() -> Task<void> {
      ChannelFile file = co_await channel()->getFile(prefix + "large/large.bin", ChannelResponseType::bytes);
      if (auto* bytes = std::get_if<Bytes>(&file)) largeBack = static_cast<std::int64_t>(bytes->size());
    });
  });
  if (largeBack != files.largeSize) {
    std::cerr << "downloaded " << largeBack << " bytes of the large file\n";
    t.ok = false;
  }
  return t;
}

// The reference: `copy` (an rclone copy command line, one file at a time)
// from local/many to <remote>/many and back into <back>/many, then the same
// for the large file.
inline TransferTimes timeRcloneCopy(const std::string& copy, const TransferFiles& files, const std::string& remote,
                                    const std::filesystem::path& back) {
  TransferTimes t;
  auto run = [&](const std::string& from, const std::string& to) {
    if (std::system((copy + " '" + from + "' '" + to + "'").c_str()) != 0) t.ok = false;
  };
  t.upMany = secondsOf([&] { run((files.local / "many").string(), remote + "/many"); });
  t.downMany = secondsOf([&] { run(remote + "/many", (back / "many").string()); });
  t.upLarge = secondsOf([&] { run((files.local / "large").string(), remote + "/large"); });
  t.downLarge = medianSettledSecondsOf(
      largeDownloadRounds(), [&] { run(remote + "/large", (back / "large").string()); },
      [&] {
        std::error_code ec;
        if (std::filesystem::file_size(back / "large" / "large.bin", ec) !=
            static_cast<std::uintmax_t>(files.largeSize)) {
          std::cerr << "rclone did not bring the large file back whole\n";
          t.ok = false;
        }
        std::filesystem::remove_all(back / "large", ec);
      });
  return t;
}

// Both times, then "ratio <name> to <ref> <a / b>" (the line bench/run collects).
inline void printTimeRatio(const std::string& name, const std::string& ref, double a, double b) {
  std::printf("%-40s %.3f s\n%-40s %.3f s\n", name.c_str(), a, ref.c_str(), b);
  std::printf("ratio %-32s to %-36s %.4g\n", name.c_str(), ref.c_str(), b > 0 ? a / b : 0.0);
}

// The four ratios <ours>_<transfer> to <ref>_<transfer>, and the peak
// resident memory of our large upload against the file's size.
inline void printTransferRatios(const std::string& ours, const std::string& ref, const TransferTimes& a,
                                const TransferTimes& b, std::int64_t largeSize) {
  printTimeRatio(ours + "_upload_1000_files", ref + "_upload_1000_files", a.upMany, b.upMany);
  printTimeRatio(ours + "_download_1000_files", ref + "_download_1000_files", a.downMany, b.downMany);
  printTimeRatio(ours + "_upload_large_file", ref + "_upload_large_file", a.upLarge, b.upLarge);
  printTimeRatio(ours + "_download_large_file", ref + "_download_large_file", a.downLarge, b.downLarge);
  std::printf("peak resident memory of the large upload: %.1f MiB (%.1f MiB before it), file %.1f MiB\n",
              a.peakUpload / 1024.0, a.rssBefore / 1024.0, largeSize / 1048576.0);
  std::printf("ratio %-32s to %-36s %.4g\n", (ours + "_upload_peak_rss").c_str(), "large_file_size",
              a.peakUpload * 1024.0 / static_cast<double>(largeSize));
  printLargeFileDownloads(ours, ref, a.toFiles, b.downLarge, largeSize);
}

}  // namespace vellari::bench
