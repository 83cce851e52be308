// Uploads and downloads through the S3 channel against s3rver (behind the
// signature-checking proxy) and through the Azure Blob channel against
// azurite, each compared with `rclone copy` moving the same bytes to and from
// the same server in the same run: many small files (200 MB in 1,000 files)
// and one large file (1 GB). Also prints the peak resident memory of each
// large upload, which goes up in parts and so should stay far below the
// file's size.
//
//   bench_object_store_transfer [total MB of the small files, default 200] [MB of the large file, default 1024]
//
// Needs rclone and the test peers' npm packages (scripts/install-deps.sh
// --test); the servers are started with tests/peers/peer.sh in a temporary
// directory and stopped at the end. rclone copies one file at a time
// (--transfers 1), as the channels do, reads a large file in one stream
// (--multi-thread-streams 0) as the channels do, and sends the parts of a
// large file as it always does. Its S3 remote sends single PUTs with the unsigned
// payload marker, which the proxy of this run is told to accept (still
// checking the signature); our client hashes every body.
#include "bench_process.h"
#include "bench_transfer.h"
#include "plugins/azure_blob/azure_blob_channel.h"
#include "plugins/s3/s3_channels.h"
#include "runtime/allocator.h"
#include "runtime/app_loop.h"
#include "utils/digest.h"
#include "utils/encoding.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>

namespace fs = std::filesystem;
using namespace vellari;
using namespace vellari::bench;

namespace {

// One store: how our channel reaches it and how rclone does.
struct Store {
  std::string name;  // the measured names' prefix
  std::shared_ptr<const ObjectStoreProvider> provider;
  Json config;
  // The bucket or container's creation: a PUT of the empty key with this query.
  QueryParameters createQuery;
  // The rclone remote "bench:" as environment assignments, and the root of
  // the reference's files on it.
  std::string rcloneEnv;
  std::string rcloneRoot;
};

// rclone's S3 backend refuses to start when the environment names an AWS CA
// bundle (it cannot put one into its own transport); the servers here are
// plain HTTP on loopback, so its commands run without it.
const std::string kRclone = "env -u AWS_CA_BUNDLE rclone";

void createBucket(const Store& store) {
  runSync([&]() -> Task<void> {
    auto client = store.provider->makeClient(store.config, *store.provider);
    auto* signing = dynamic_cast<ObjectStoreClientBase*>(client.get());
    if (!signing) throw std::logic_error("the provider's client sends no requests of its own");
    ObjectRequest create;
    create.method = "PUT";
    create.query = store.createQuery;
    co_await signing->request(std::move(create));
  });
}

// An account SAS of the account key for the whole Blob service (version
// 2019-12-12), which azurite checks; rclone reaches an endpoint of its own
// choosing only through a SAS address.
std::string azureAccountSas(const std::string& account, const std::string& base64Key) {
  const std::string version = "2019-12-12", permissions = "rwdlac", services = "b", types = "sco",
                    expiry = "2099-01-01T00:00:00Z", protocols = "https,http";
  const std::string toSign =
      account + "\n" + permissions + "\n" + services + "\n" + types + "\n\n" + expiry + "\n\n" + protocols + "\n" +
      version + "\n";
  auto key = base64Decode(base64Key);
  if (!key) throw std::runtime_error("the azurite key is not Base64");
  const std::string signature = base64Encode(digest::hmacSha256(ByteView(key->data(), key->size()), toSign));
  return "sv=" + version + "&ss=" + services + "&srt=" + types + "&sp=" + permissions +
         "&se=" + strictUrlEncode(expiry) + "&spr=" + strictUrlEncode(protocols) + "&sig=" + strictUrlEncode(signature);
}

// Both sides for one store, ours then rclone's; false when a transfer lost
// bytes or a command failed.
bool measure(const Store& store, const fs::path& dir, const TransferFiles& files) {
  createBucket(store);
  auto channel = [&]() -> std::shared_ptr<BaseChannel> {
    return std::make_shared<ObjectStoreChannel>(store.config, store.name, "bench", store.provider);
  };
  const TransferTimes ours = timeChannel(channel, files, "ours/");
  // The server keeps what it is sent (s3rver on disk, azurite in memory):
  // ours goes before rclone's arrives. One folder at a time: s3rver fails a
  // listing that has to be cut into pages (more than 1,000 keys) with an
  // internal error of its own.
  runSync([&]() -> Task<void> {
    co_await channel()->removeDir("ours/many");
    co_await channel()->removeDir("ours/large");
  });

  const std::string rclone =
      "RCLONE_CONFIG='" + (dir / "rclone.conf").string() + "' " + store.rcloneEnv + " " + kRclone;
  const std::string remote = store.rcloneRoot + "/ref";
  const fs::path back = dir / "back" / store.name;
  const TransferTimes ref =
      timeRcloneCopy(rclone + " copy --transfers 1 --checkers 1 --multi-thread-streams 0 --no-check-dest -q", files, remote, back);
  fs::remove_all(back);
  const bool purged = std::system((rclone + " purge -q '" + remote + "'").c_str()) == 0;

  printTransferRatios(store.name, "rclone_" + store.name, ours, ref, files.largeSize);
  return ours.ok && ref.ok && purged;
}

}  // namespace

int main(int argc, char** argv) {
  // The allocator as the app sets it when it starts.
  vellari::tuneAllocator();
  const auto run = bench::startTransferRun(argc, argv, "store");
  if (!run) return 1;
  const fs::path& dir = run->dir;
  const int files = run->files;
  const std::int64_t fileSize = run->fileSize;
  const std::int64_t largeSize = run->largeSize;
  int rc = 0;
  auto stopPeers = [&] {
    for (const char* peer : {"s3", "azurite"})
      if (std::system((run->peer + "stop " + peer + " >/dev/null").c_str()) != 0) rc = 1;
  };
  if (std::system(("VELLARI_S3_ACCEPT_UNSIGNED_PAYLOAD=1 " + run->peer + "start s3 >/dev/null").c_str()) != 0 ||
      std::system((run->peer + "start azurite >/dev/null").c_str()) != 0 ||
      !fs::exists(dir / "peers" / "s3.env") || !fs::exists(dir / "peers" / "azurite.env")) {
    std::cerr << "s3rver or azurite did not start (scripts/install-deps.sh --test installs what they need)\n";
    stopPeers();
    fs::remove_all(dir);
    return 1;
  }
  auto s3 = readEnvFile(dir / "peers" / "s3.env");
  auto azurite = readEnvFile(dir / "peers" / "azurite.env");

  const TransferFiles testFiles{dir / "local", files, fileSize, largeSize};
  testFiles.write();

  AppLoop::instance().start();
  try {
    Store s3Store{"s3",
                  std::make_shared<const ObjectStoreProvider>(amazonS3Provider()),
                  {{"endpoint", s3["VELLARI_S3_ENDPOINT"]},
                   {"bucket", "bench"},
                   {"region", s3["VELLARI_S3_REGION"]},
                   {"accessKeyId", s3["VELLARI_S3_ACCESS_KEY_ID"]},
                   {"accessKeySecret", s3["VELLARI_S3_SECRET_ACCESS_KEY"]},
                   {"usePathStyle", true}},
                  {},
                  "RCLONE_CONFIG_BENCH_TYPE=s3 RCLONE_CONFIG_BENCH_PROVIDER=Other RCLONE_CONFIG_BENCH_ENDPOINT='" +
                      s3["VELLARI_S3_ENDPOINT"] + "' RCLONE_CONFIG_BENCH_REGION='" + s3["VELLARI_S3_REGION"] +
                      "' RCLONE_CONFIG_BENCH_ACCESS_KEY_ID='" + s3["VELLARI_S3_ACCESS_KEY_ID"] +
                      "' RCLONE_CONFIG_BENCH_SECRET_ACCESS_KEY='" + s3["VELLARI_S3_SECRET_ACCESS_KEY"] +
                      "' RCLONE_CONFIG_BENCH_FORCE_PATH_STYLE=true",
                  "bench:bench"};
    const std::string sas = azureAccountSas(azurite["VELLARI_AZURITE_ACCOUNT"], azurite["VELLARI_AZURITE_KEY"]);
    Store azureStore{"azure_blob",
                     std::make_shared<const ObjectStoreProvider>(azureBlobProvider()),
                     {{"endpoint", azurite["VELLARI_AZURITE_ENDPOINT"]},
                      {"accountName", azurite["VELLARI_AZURITE_ACCOUNT"]},
                      {"accountKey", azurite["VELLARI_AZURITE_KEY"]},
                      {"container", "bench"}},
                     {{"restype", "container"}},
                     "RCLONE_CONFIG_BENCH_TYPE=azureblob RCLONE_CONFIG_BENCH_SAS_URL='" +
                         azurite["VELLARI_AZURITE_ENDPOINT"] + "?" + sas + "'",
                     "bench:bench"};
    for (const Store* store : {&s3Store, &azureStore}) {
      std::printf("== %s\n", store->name.c_str());
      if (!measure(*store, dir, testFiles)) rc = 1;
    }
  } catch (const std::exception& e) {
    std::cerr << "failed: " << e.what() << "\n";
    rc = 1;
  }
  AppLoop::instance().stop();
  stopPeers();
  fs::remove_all(dir);
  return rc;
}
