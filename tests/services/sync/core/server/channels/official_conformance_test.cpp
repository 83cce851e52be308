// The own sync service's channel in the channel conformance suite, against
// the loopback fake of the web service. Its credential is the account's
// sign-in token record; a refusal is an HTTP status of the channel route.
#include "apis/config/config.h"
#include "services/sync/core/server/channels/official.h"
#include "support/channels/channel_conformance.h"
#include "support/core/fake_web_service.h"
#include "utils/shared_perf.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace vellari {
namespace {

namespace fs = std::filesystem;

constexpr const char* kAccess = "own-access-Qw7r";
constexpr const char* kRefresh = "own-refresh-Zp3m";

Task<void> storeToken(std::string access) {
  std::string record = Json{{"access_token", access}, {"refresh_token", kRefresh}}.dump();
  co_await setPrefStringValue("webview__auth_token_u1", std::move(record));
}

// The channel reads the account's token record at every operation, so a
// wrong credential is a record that holds another token while the operation
// runs; the right one is back afterwards.
class RevokedTokenChannel : public BaseChannel {
 public:
  RevokedTokenChannel() : BaseChannel(Json::object(), "0", "u1"), inner_("u1") {}
  Task<ChannelFile> getFile(std::string path, std::optional<ChannelResponseType> type) override {
    auto op = [&]() -> Task<ChannelFile> { co_return co_await inner_.getFile(path, type); };
    ChannelFile file = co_await revoked<ChannelFile>(op);
    co_return file;
  }
  Task<void> updateFile(std::string path, Bytes bytes) override {
    auto op = [&]() -> Task<bool> {
      co_await inner_.updateFile(path, std::move(bytes));
      co_return true;
    };
    co_await revoked<bool>(op);
  }
  Task<void> updateFileFromFile(std::string path, std::string localFile) override {
    auto op = [&]() -> Task<bool> {
      co_await inner_.updateFileFromFile(path, localFile);
      co_return true;
    };
    co_await revoked<bool>(op);
  }
  Task<void> delFile(std::string path) override {
    auto op = [&]() -> Task<bool> {
      co_await inner_.delFile(path);
      co_return true;
    };
    co_await revoked<bool>(op);
  }
  Task<void> removeDir(std::string path) override {
    auto op = [&]() -> Task<bool> {
      co_await inner_.removeDir(path);
      co_return true;
    };
    co_await revoked<bool>(op);
  }
  Task<bool> ping(std::string path) override {
    auto op = [&]() -> Task<bool> { co_return co_await inner_.ping(path); };
    bool ok = co_await revoked<bool>(op);
    co_return ok;
  }

 private:
  template <class T, class Op>
  Task<T> revoked(Op& op) {
    co_await storeToken(kRevoked);
    std::exception_ptr failure;
    std::optional<T> result;
    try {
      T value = co_await op();
      result.emplace(std::move(value));
    } catch (...) {
      failure = std::current_exception();
    }
    co_await storeToken(kAccess);
    if (failure) std::rethrow_exception(failure);
    co_return std::move(*result);
  }
  static constexpr const char* kRevoked = "own-access-revoked";
  OfficialChannel inner_;
};

class OfficialHarness : public test::ChannelHarness {
 public:
  explicit OfficialHarness(const fs::path& scratch)
      : service_(std::make_unique<test::FakeWebService>(scratch / "service")) {
    fs::create_directories(scratch / "assets" / "config");
    setenv("VELLARI_ASSETS_DIR", (scratch / "assets").c_str(), 1);
    Json config{{"version", 1}, {"api_prefix", service_->origin()}, {"us_api_prefix", service_->origin()}};
    std::ofstream(scratch / "assets" / "config" / "config.json") << config.dump();
    service_->setConfig(config);
    setAppConfigUrlForTests(service_->url("/config/v1/config.json"));
    service_->setTokens(kAccess, kRefresh);
    test::run([]() -> Task<void> {
      co_await setPrefStringValue("current_uid", "u1");
      co_await storeToken(kAccess);
    });
  }
  ~OfficialHarness() override {
    service_.reset();
    setAppConfigUrlForTests(std::nullopt);
    unsetenv("VELLARI_ASSETS_DIR");
  }
  std::shared_ptr<BaseChannel> channel() override { return std::make_shared<OfficialChannel>("u1"); }
  std::shared_ptr<BaseChannel> channelWithWrongPassword() override { return std::make_shared<RevokedTokenChannel>(); }
  void refuseNext(int status) override { service_->refuseNextChannelRequest(status); }
  std::vector<std::string> secrets() const override { return {kAccess, kRefresh, "own-access-revoked"}; }

 private:
  std::unique_ptr<test::FakeWebService> service_;
};

test::ChannelConformanceParam officialInstance() {
  test::ChannelConformanceParam param;
  param.name = "own_service";
  param.makeHarness = [](const fs::path& scratch) { return std::make_unique<OfficialHarness>(scratch); };
  // Every file is one request, whatever its size: no chunk boundary to cross,
  // so a large file of some megabytes shows as much as one of a hundred.
  param.largeFileBytes = (16u << 20) + 3;
  return param;
}

VELLARI_CHANNEL_CONFORMANCE(OwnService, officialInstance());

}  // namespace
}  // namespace vellari
