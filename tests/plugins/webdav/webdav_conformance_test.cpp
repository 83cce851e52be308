// The WebDAV channel against Apache mod_dav (strict: 405 on an existing
// collection, 409 under a missing one) and rclone serve webdav (lax), with
// Basic credentials and, where the peer checks one, a bearer token.
#include "plugins/webdav/webdav_channel.h"
#include "support/channels/channel_conformance.h"
#include "support/channels/provider_http_faults.h"
#include "support/test_env.h"
#include "support/test_peers.h"
#include "utils/encoding.h"

namespace vellari {
namespace {

namespace fs = std::filesystem;

enum class DavAuth { basic, bearer };

class DavHarness : public test::ChannelHarness {
 public:
  // Every test gets a folder of its own: tests run side by side on one peer.
  DavHarness(std::string peer, std::string prefix, DavAuth auth)
      : env_(*test::PeerEnv::load(peer)),
        prefix_(std::move(prefix)),
        auth_(auth),
        baseDir_("/" + test::uniqueBucketName() + "/"),
        provider_(std::make_shared<const PathCloudDriveProvider>(webDavProvider())) {}

  std::shared_ptr<BaseChannel> channel() override { return make(false); }
  std::shared_ptr<BaseChannel> channelWithWrongPassword() override { return make(true); }
  void refuseNext(int status) override { faults_.answerStatusEveryTry(1, status, "refused"); }
  std::vector<std::string> secrets() const override {
    std::vector<std::string> out = {password(), base64Encode(std::string_view(user() + ":" + password()))};
    if (auth_ == DavAuth::bearer) out.push_back(env_[prefix_ + "_TOKEN"]);
    return out;
  }

 private:
  std::string user() const { return env_[prefix_ + "_USER"]; }
  std::string password() const { return env_[prefix_ + "_PASSWORD"]; }
  std::shared_ptr<BaseChannel> make(bool wrong) {
    Json config = {{"endpoint", env_[prefix_ + "_URL"]}, {"baseDir", baseDir_}};
    if (auth_ == DavAuth::bearer) {
      config["accessToken"] = wrong ? "not-the-token" : env_[prefix_ + "_TOKEN"];
    } else {
      config["username"] = user();
      config["password"] = wrong ? "not-the-password" : password();
    }
    return std::make_shared<PathCloudDriveChannel>(config, "webdav", "u1", provider_);
  }
  test::PeerEnv env_;
  std::string prefix_;
  DavAuth auth_;
  std::string baseDir_;
  std::shared_ptr<const PathCloudDriveProvider> provider_;
  test::ProviderHttpFaults faults_;
};

test::ChannelConformanceParam param(std::string name, std::string peer, std::string prefix, DavAuth auth) {
  test::ChannelConformanceParam p;
  p.name = std::move(name);
  p.makeHarness = [peer, prefix, auth](const fs::path&) { return std::make_unique<DavHarness>(peer, prefix, auth); };
  // One PUT streams the whole file whatever its size.
  p.chunkSize = 1u << 20;
  p.peer = std::move(peer);
  return p;
}

VELLARI_PROVIDER_CHANNEL_CONFORMANCE(WebDav, param("apache_basic", "apache", "VELLARI_APACHE_DAV", DavAuth::basic),
                            param("apache_bearer", "apache", "VELLARI_APACHE_DAV", DavAuth::bearer),
                            param("rclone_basic", "rclone", "VELLARI_RCLONE_DAV", DavAuth::basic));

}  // namespace
}  // namespace vellari
