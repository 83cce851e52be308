// The conformance suite's instances of the sync module: the directory double
// and the two family channels over in-memory clients.
#include "services/sync/core/server/channels/object_store_channel.h"
#include "services/sync/core/server/channels/path_cloud_drive.h"
#include "support/channels/channel_conformance.h"
#include "support/channels/fake_dir_channel.h"
#include "support/channels/fake_storage_clients.h"

namespace vellari {
namespace {

namespace fs = std::filesystem;

// Sets the chunk size of the object store and is also handed to the suite for each harness. Both
// have to use the same number, or the suite would work with a chunk size that the store does not
// have.
constexpr std::size_t kChunk = 4096;

// Each call for a channel makes a new object over the same store, so a file written through one
// channel can be read through the next. The store demands the password, and the channel brings its
// own in the configuration, which is how the wrong one gets refused.
class DirHarness : public test::ChannelHarness {
 public:
  explicit DirHarness(const fs::path& scratch) : store_(std::make_shared<test::FakeDirStore>(scratch / "dir")) {
    store_->requirePassword(kPassword);
  }
  std::shared_ptr<BaseChannel> channel() override { return make(kPassword); }
  std::shared_ptr<BaseChannel> channelWithWrongPassword() override { return make("not-it"); }
  void refuseNext(int status) override {
    // Arms a failure for the next operation only. The status is captured by value because the
    // exception is made later, when that operation runs.
    store_->failNth(1, [status] { return test::httpStatusError(status, "<Error>refused</Error>"); });
  }
  std::vector<std::string> secrets() const override { return {kPassword, "QUERYSECRET", "HEADERSECRET"}; }

 private:
  static constexpr const char* kPassword = "dir-password-Hk2v";
  std::shared_ptr<BaseChannel> make(const std::string& password) {
    return std::make_shared<test::FakeDirChannel>(Json{{"password", password}}, test::kFakeDirOrigin, "u1", store_);
  }
  std::shared_ptr<test::FakeDirStore> store_;
};

class ObjectStoreHarness : public test::ChannelHarness {
 public:
  ObjectStoreHarness() : store_(std::make_shared<test::FakeObjectStore>()) {
    store_->chunkSize = kChunk;
    // Listings of more than a page take several requests.
    store_->pageSize = 3;
    // The row is filled in completely before it is moved into a shared const object, since it
    // cannot be changed after that.
    ObjectStoreProvider row;
    row.channelName = "FakeObjectStoreChannel";
    row.tag = "fake_store";
    // A local copy lets the lambda capture the shared pointer and not this. The provider then
    // keeps the store alive by itself, even if a channel outlives the harness.
    auto store = store_;
    row.makeClient = [store](const Json& config, const ObjectStoreProvider&) -> std::unique_ptr<ObjectStoreClient> {
      return std::make_unique<test::FakeObjectStoreClient>(config, store);
    };
    provider_ = std::make_shared<const ObjectStoreProvider>(std::move(row));
  }
  // Takes the secret from the store that checks it, so the right password cannot drift away from
  // what the store expects.
  std::shared_ptr<BaseChannel> channel() override { return make(store_->secret); }
  std::shared_ptr<BaseChannel> channelWithWrongPassword() override { return make("wrong-secret"); }
  void refuseNext(int status) override { store_->refuseNext(status); }
  std::vector<std::string> secrets() const override { return store_->secrets(); }

 private:
  std::shared_ptr<BaseChannel> make(const std::string& secret) {
    // Builds the channel directly and not through the registry, so no row has to be registered for
    // the origin "s3".
    return std::make_shared<ObjectStoreChannel>(Json{{"accessKeySecret", secret}}, "s3", "u1", provider_);
  }
  std::shared_ptr<test::FakeObjectStore> store_;
  std::shared_ptr<const ObjectStoreProvider> provider_;
};

// Built like the object store harness, but access depends on a token: a wrong password here means
// a token that the drive does not know.
class DriveHarness : public test::ChannelHarness {
 public:
  DriveHarness() : drive_(std::make_shared<test::FakeDrive>()) {
    PathCloudDriveProvider row;
    row.channelName = "FakeDriveChannel";
    row.providerLabel = "fake_drive";
    // Copied for the same reason as in the object store harness: the client factory must not
    // depend on the harness object.
    auto drive = drive_;
    row.makeClient = [drive](const Json& config, const PathCloudDriveProvider&) -> std::unique_ptr<DriveClient> {
      return std::make_unique<test::FakeDriveClient>(config, drive);
    };
    provider_ = std::make_shared<const PathCloudDriveProvider>(std::move(row));
  }
  std::shared_ptr<BaseChannel> channel() override { return make(drive_->token); }
  std::shared_ptr<BaseChannel> channelWithWrongPassword() override { return make("expired-token"); }
  void refuseNext(int status) override { drive_->refuseNext(status); }
  std::vector<std::string> secrets() const override { return drive_->secrets(); }

 private:
  std::shared_ptr<BaseChannel> make(const std::string& token) {
    return std::make_shared<PathCloudDriveChannel>(Json{{"accessToken", token}}, "webdav", "u1", provider_);
  }
  std::shared_ptr<test::FakeDrive> drive_;
  std::shared_ptr<const PathCloudDriveProvider> provider_;
};

// Each entry gives a name, a factory and the chunk size. The factories make a new harness per
// call, so no files or armed refusals carry over from one to the next. Only the directory double
// uses the scratch path; the other two keep their data in memory and ignore it.
VELLARI_CHANNEL_CONFORMANCE(
    SyncChannels,
    test::ChannelConformanceParam{"dir_double",
                                  [](const fs::path& scratch) { return std::make_unique<DirHarness>(scratch); },
                                  kChunk},
    test::ChannelConformanceParam{"object_store_in_memory",
                                  [](const fs::path&) { return std::make_unique<ObjectStoreHarness>(); }, kChunk},
    test::ChannelConformanceParam{"path_drive_in_memory",
                                  [](const fs::path&) { return std::make_unique<DriveHarness>(); }, kChunk});

}  // namespace
}  // namespace vellari
