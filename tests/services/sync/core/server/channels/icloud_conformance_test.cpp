// The iCloud channel in the channel conformance suite, over a container
// backed by a local directory. It takes no credentials, so the refusal and
// wrong-password checks do not apply.
#include "services/sync/core/server/channels/icloud.h"
#include "support/channels/channel_conformance.h"
#include "support/core/fake_icloud_container.h"
#include "vellari/platform/platform.h"

#include <filesystem>

namespace vellari {
namespace {

namespace fs = std::filesystem;

class ICloudHarness : public test::ChannelHarness {
 public:
  explicit ICloudHarness(const fs::path& scratch)
      : container_(std::make_shared<test::FakeICloudContainer>(scratch / "icloud")) {
    fs::create_directories(platform::current().systemInfo->temporaryDirectory());
    platform::current().icloud = container_;
  }
  ~ICloudHarness() override { platform::current().icloud.reset(); }
  std::shared_ptr<BaseChannel> channel() override { return std::make_shared<AppleCloudChannel>("u1"); }
  // The container takes no credentials and refuses nothing.
  std::shared_ptr<BaseChannel> channelWithWrongPassword() override { return nullptr; }
  void refuseNext(int) override {}
  std::vector<std::string> secrets() const override { return {}; }

 private:
  std::shared_ptr<test::FakeICloudContainer> container_;
};

test::ChannelConformanceParam icloudInstance() {
  test::ChannelConformanceParam param;
  param.name = "icloud_container";
  param.makeHarness = [](const fs::path& scratch) { return std::make_unique<ICloudHarness>(scratch); };
  return param;
}

VELLARI_CHANNEL_CONFORMANCE_WITHOUT_CREDENTIALS(ICloud, icloudInstance());

}  // namespace
}  // namespace vellari
