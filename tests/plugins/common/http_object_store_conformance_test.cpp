// The object-store channel over a client that sends real HTTP requests
// through the provider HTTP client factory, to a signing peer on 127.0.0.1:
// the conformance suite with its refusals made by the fault seam.
#include "services/sync/core/server/channels/object_store_channel.h"
#include "support/channels/channel_conformance.h"
#include "support/stores/fake_http_object_store.h"
#include "support/channels/provider_http_faults.h"
#include "support/test_env.h"
#include "utils/exception.h"

#include <fstream>
#include <functional>

namespace vellari {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kPartSize = 8u << 20;

class HttpObjectStoreHarness : public test::ChannelHarness {
 public:
  HttpObjectStoreHarness() : peer_(std::make_unique<test::FakeHttpObjectStore>("http-store-secret-P4tz")) {
    // Listings of more than a page take several requests.
    peer_->setPageSize(4);
    ObjectStoreProvider row;
    row.channelName = "HttpObjectStoreChannel";
    row.tag = "http_store";
    row.makeClient = [](const Json& config, const ObjectStoreProvider&) -> std::unique_ptr<ObjectStoreClient> {
      return std::make_unique<test::FakeHttpObjectStoreClient>(config);
    };
    provider_ = std::make_shared<const ObjectStoreProvider>(std::move(row));
  }
  std::shared_ptr<BaseChannel> channel() override { return make(peer_->secret()); }
  std::shared_ptr<BaseChannel> channelWithWrongPassword() override { return make("not-the-secret"); }
  void refuseNext(int status) override {
    faults_.answerStatusEveryTry(1, status,
                         "<Error><Code>Refused</Code><Message>status " + std::to_string(status) + "</Message></Error>");
  }
  std::vector<std::string> secrets() const override {
    std::vector<std::string> out = {peer_->secret()};
    for (const auto& signature : peer_->signaturesSeen())
      if (!signature.empty()) out.push_back(signature);
    return out;
  }

 private:
  std::shared_ptr<BaseChannel> make(const std::string& secret) {
    Json config = {{"endpoint", peer_->endpoint()}, {"accessKeySecret", secret}, {"partSize", kPartSize}};
    return std::make_shared<ObjectStoreChannel>(std::move(config), "s3", "u1", provider_);
  }
  test::ProviderHttpFaults faults_;
  std::unique_ptr<test::FakeHttpObjectStore> peer_;
  std::shared_ptr<const ObjectStoreProvider> provider_;
};

// The test client sends each request once, without the retry helper.
test::ChannelConformanceParam overHttpParam() {
  test::ChannelConformanceParam p{"object_store_over_http",
                                  [](const fs::path&) { return std::make_unique<HttpObjectStoreHarness>(); }, kPartSize};
  p.resendsBrokenDownloads = false;
  return p;
}

VELLARI_PROVIDER_CHANNEL_CONFORMANCE(ProviderHttp, overHttpParam());

// The seam's other faults, below a whole channel operation.
class ObjectStoreOverHttpFaultsTest : public test::AppTest {
 protected:
  AppException failureOf(std::function<Task<void>()> operation) {
    try {
      test::run(operation);
    } catch (const AppException& e) {
      return e;
    }
    ADD_FAILURE() << "no failure";
    return AppException("none");
  }
  std::filesystem::path localFile(std::size_t size) {
    auto file = appSupport() / ("local-" + std::to_string(size));
    std::ofstream(file, std::ios::binary) << std::string(size, 'z');
    return file;
  }
};

TEST_F(ObjectStoreOverHttpFaultsTest, AFailedPartFailsTheUploadAndStoresNothing) {
  test::FakeHttpObjectStore peer("s3cr3t-Qm");
  ObjectStoreProvider row;
  row.channelName = "HttpObjectStoreChannel";
  row.tag = "http_store";
  row.makeClient = [](const Json& config, const ObjectStoreProvider&) -> std::unique_ptr<ObjectStoreClient> {
    return std::make_unique<test::FakeHttpObjectStoreClient>(config);
  };
  auto provider = std::make_shared<const ObjectStoreProvider>(std::move(row));
  auto channel = [&] {
    Json config = {{"endpoint", peer.endpoint()}, {"accessKeySecret", peer.secret()}, {"partSize", 4}};
    return std::make_shared<ObjectStoreChannel>(std::move(config), "s3", "u1", provider);
  };
  const std::string key = "vellari/DATA/u1/pages/p1/assets/a1";
  const auto file = localFile(10);  // three parts of 4, 4 and 2 bytes
  struct Case {
    const char* name;
    std::function<void(test::ProviderHttpFaults&)> plant;
    std::optional<int> status;
  };
  const Case cases[] = {
      // Request 1 starts the upload, 2 to 4 are the parts, 5 completes it.
      // A part is tried again after a passing fault: these last for every try.
      {"refused connection", [](test::ProviderHttpFaults& f) { f.failNth(3, f.everyTry()); }, std::nullopt},
      {"dropped connection", [](test::ProviderHttpFaults& f) { f.dropConnectionAt(4, f.everyTry()); }, std::nullopt},
      {"too many requests", [](test::ProviderHttpFaults& f) { f.answerStatusEveryTry(2, 429); }, 429},
      // The completion is never repeated: one refusal fails it.
      {"unavailable", [](test::ProviderHttpFaults& f) { f.answerStatus(5, 503, "<Error>busy</Error>"); }, 503},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ProviderHttpFaults faults;
    c.plant(faults);
    auto ch = channel();
    AppException e = failureOf([&]() -> Task<void> { co_await ch->updateFileFromFile(key, file.string()); });
    EXPECT_EQ(e.code(), "sync_remote_service_err");
    const Json& data = *e.data();
    EXPECT_EQ(data["operation"], "updateFileFromFile");
    EXPECT_EQ(data["path"], key);
    if (c.status) {
      EXPECT_EQ(data["statusCode"], *c.status);
    } else {
      EXPECT_TRUE(data["statusCode"].is_null());
    }
    EXPECT_EQ(peer.object(key), std::nullopt);
    EXPECT_EQ(data.dump().find(peer.secret()), std::string::npos);
  }
  // Without faults the same upload goes through in three parts.
  auto ch = channel();
  test::run([&]() -> Task<void> { co_await ch->updateFileFromFile(key, file.string()); });
  EXPECT_EQ(peer.object(key), std::string(10, 'z'));
}

}  // namespace
}  // namespace vellari
