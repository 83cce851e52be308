/*
 * Checks what the object store channel adds on top of a storage client: the choice of error codes,
 * the filtering of listed keys, the ping sequence and the decoding of files. Each test describes a
 * provider with row(), wraps it with channel() and runs operations against a FakeObjectStore that
 * the fixture owns. The clients made by the row share that store, so a test can plant objects,
 * canned answers or a refusal beforehand and read the request log afterwards. Requests accumulate
 * across operations, so tests clear the log before they compare it again.
 */
#include "services/sync/core/server/channels/object_store_channel.h"

#include "support/channels/fake_storage_clients.h"
#include "support/test_env.h"
#include "utils/exception.h"

#include <fstream>
#include <stdexcept>

namespace vellari {
namespace {

class ObjectStoreChannelTest : public test::AppTest {
 protected:
  // With no arguments the row names no codes of its own, which leaves the channel with its general
  // ones.
  ObjectStoreProvider row(std::optional<std::string> fallback = std::nullopt,
                          std::optional<std::string> writeNotFound = std::nullopt) {
    ObjectStoreProvider r;
    r.channelName = "TestStoreChannel";
    r.tag = "test_store";
    r.fallbackCode = std::move(fallback);
    r.writeNotFoundCode = std::move(writeNotFound);
    // The factory holds its own reference to the store, so it does not depend on the fixture and
    // each client it makes works on the same objects and request log.
    auto s = store;
    r.makeClient = [s](const Json& config, const ObjectStoreProvider&) -> std::unique_ptr<ObjectStoreClient> {
      return std::make_unique<test::FakeObjectStoreClient>(config, s);
    };
    return r;
  }
  std::shared_ptr<ObjectStoreChannel> channel(ObjectStoreProvider r, std::string secret = {}) {
    // An empty argument stands for the store's own secret, so a wrong one has to be a non-empty
    // string.
    if (secret.empty()) secret = store->secret;
    return std::make_shared<ObjectStoreChannel>(Json{{"accessKeySecret", secret}}, "alioss", "u1",
                                                std::make_shared<const ObjectStoreProvider>(std::move(r)));
  }
  // Runs the one operation whose name matches and returns the AppException it raised. A name that
  // matches nothing runs no operation and ends in the failure below, as does an operation that
  // succeeds. Exceptions of other types pass through to the test.
  AppException failure(BaseChannel& c, const std::string& operation, const std::string& path) {
    try {
      test::run([&]() -> Task<void> {
        Bytes one(1, 1);
        if (operation == "getFile") co_await c.getFile(path, ChannelResponseType::bytes);
        if (operation == "updateFile") co_await c.updateFile(path, std::move(one));
        if (operation == "updateFileFromFile") co_await c.updateFileFromFile(path, local.string());
        if (operation == "delFile") co_await c.delFile(path);
        if (operation == "removeDir") co_await c.removeDir(path);
      });
    } catch (const AppException& e) {
      return e;
    }
    ADD_FAILURE() << operation << " did not fail";
    return AppException("none");
  }
  void SetUp() override {
    test::AppTest::SetUp();
    // Source file for updateFileFromFile; it must exist, or the operation could fail before it
    // reaches the refusal under test.
    local = appSupport() / "local.bin";
    std::ofstream(local) << "abc";
  }
  std::shared_ptr<test::FakeObjectStore> store = std::make_shared<test::FakeObjectStore>();
  std::filesystem::path local;
};

TEST_F(ObjectStoreChannelTest, ProviderRowDecidesTheCodes) {
  struct Case {
    const char* operation;
    int status;
    bool aliRow;
    const char* code;
  };
  // A 404 on updateFile takes the row's write code, but on delFile it takes the fallback code. A
  // 401 gives unauthorized even though the row has a fallback. Without codes in the row, 404 and
  // 403 both end as sync_remote_service_err.
  const Case cases[] = {
      {"updateFile", 404, true, "sync_alioss_bucket_notfound_err"},
      {"updateFileFromFile", 404, true, "sync_alioss_bucket_notfound_err"},
      // The not-found code is for writes only.
      {"delFile", 404, true, "sync_alioss_service_err"},
      {"getFile", 500, true, "sync_alioss_service_err"},
      {"removeDir", 401, true, "unauthorized"},
      {"updateFile", 401, true, "unauthorized"},
      {"updateFile", 404, false, "sync_remote_service_err"},
      {"getFile", 403, false, "sync_remote_service_err"},
  };
  for (const auto& c : cases) {
    auto ch = c.aliRow ? channel(row("sync_alioss_service_err", "sync_alioss_bucket_notfound_err")) : channel(row());
    // The refusal applies to the next request, so it is set right before the single operation that
    // has to meet it.
    store->refuseNext(c.status);
    AppException e = failure(*ch, c.operation, "vellari/DATA/u1/x.json");
    EXPECT_EQ(e.code(), c.code) << c.operation << " " << c.status;
    EXPECT_EQ((*e.data())["operation"], c.operation);
    EXPECT_EQ((*e.data())["statusCode"], c.status);
  }
}

TEST_F(ObjectStoreChannelTest, AClientThatCannotBeBuiltFailsAsCreateClientInsideTheOperation) {
  ObjectStoreProvider r = row("sync_alioss_service_err");
  r.makeClient = [](const Json&, const ObjectStoreProvider&) -> std::unique_ptr<ObjectStoreClient> {
    throw std::runtime_error("Bad state: Cloudflare R2 config missing required fields: accountId/account/accountID");
  };
  auto ch = channel(std::move(r));
  AppException e = failure(*ch, "getFile", "vellari/DATA/u1/x.json");
  // The createClient mapping passes no code; the operation keeps it.
  EXPECT_EQ(e.code(), "sync_remote_service_err");
  const Json& d = *e.data();
  // The failing step is named here, not the getFile that was called, while the path below is still
  // the one given to getFile.
  EXPECT_EQ(d["operation"], "createClient");
  EXPECT_EQ(d["path"], "vellari/DATA/u1/x.json");
  EXPECT_NE(d["cause"].get<std::string>().find("accountId/account/accountID"), std::string::npos);
  // No client existed to send a request, so there is no status to report.
  EXPECT_FALSE(d.contains("statusCode"));
}

TEST_F(ObjectStoreChannelTest, RemoveDirDeletesOnlyItsOwnDecodedKeysInListingOrder) {
  // The keys under u10 and u1x share the text prefix of u1 but lie outside its folder. The last
  // key equals the folder path itself and does belong to it.
  for (const char* k : {"vellari/DATA/u1/a&b.json", "vellari/DATA/u1/p/<x>", "vellari/DATA/u10/a",
                        "vellari/DATA/u1x", "vellari/DATA/u1"})
    store->objects[k] = "x";
  auto ch = channel(row());
  // The leading slash is dropped: the listing in the log starts with vellari.
  test::run([&]() -> Task<void> { co_await ch->removeDir("/vellari/DATA/u1"); });
  EXPECT_EQ(store->requests,
            (std::vector<std::string>{"LIST vellari/DATA/u1", "DELETE vellari/DATA/u1", "DELETE vellari/DATA/u1/a&b.json",
                                      "DELETE vellari/DATA/u1/p/<x>"}));
  // The two survivors are vellari/DATA/u10/a and vellari/DATA/u1x.
  EXPECT_EQ(store->objects.size(), 2u);

  store->requests.clear();
  test::run([&]() -> Task<void> { co_await ch->removeDir("vellari/DATA/u2"); });
  // An empty listing ends the operation without a single delete and without an error.
  EXPECT_EQ(store->requests, (std::vector<std::string>{"LIST vellari/DATA/u2"}));
}

TEST_F(ObjectStoreChannelTest, PingFalseOnADifferentReadBackLeavesTheProbe) {
  auto ch = channel(row());
  for (const char* answer : {"1\n", "<html>ok</html>"}) {
    // The canned answer replaces what the probe reads back. One extra newline is already enough
    // for a false result, so the comparison is exact.
    store->answers["vellari/DATA/u1/ping"] = answer;
    EXPECT_FALSE(test::run([&]() -> Task<bool> { co_return co_await ch->ping("vellari/DATA/u1/ping"); }));
    // The delete is skipped after a mismatch, so the object written by the ping is still stored.
    EXPECT_EQ(store->objects.count("vellari/DATA/u1/ping"), 1u);
  }
  store->answers.clear();
  store->requests.clear();
  EXPECT_TRUE(test::run([&]() -> Task<bool> { co_return co_await ch->ping("vellari/DATA/u1/ping"); }));
  EXPECT_EQ(store->requests, (std::vector<std::string>{"PUT vellari/DATA/u1/ping", "GET vellari/DATA/u1/ping",
                                                       "DELETE vellari/DATA/u1/ping"}));
  EXPECT_EQ(store->objects.count("vellari/DATA/u1/ping"), 0u);

  // A wrong secret: false after the first request, nothing raised.
  store->requests.clear();
  auto wrong = channel(row(), "wrong");
  EXPECT_FALSE(test::run([&]() -> Task<bool> { co_return co_await wrong->ping("vellari/DATA/u1/ping"); }));
  // The refused first request ends the ping; no read or delete follows it.
  EXPECT_EQ(store->requests.size(), 1u);
}

TEST_F(ObjectStoreChannelTest, GetFileHandsOutTheKindAskedFor) {
  store->objects["k"] = "{\"a\":1}";
  auto ch = channel(row());
  auto get = [&](std::optional<ChannelResponseType> kind) {
    return test::run([&]() -> Task<ChannelFile> { co_return co_await ch->getFile("k", kind); });
  };
  // With no kind the text is parsed into an object. Plain gives the same text as a JSON string,
  // still unparsed, and bytes gives the seven raw characters.
  EXPECT_EQ(get(std::nullopt), ChannelFile(Json{{"a", 1}}));
  EXPECT_EQ(get(ChannelResponseType::plain), ChannelFile(Json("{\"a\":1}")));
  EXPECT_EQ(get(ChannelResponseType::bytes), ChannelFile(Bytes{'{', '"', 'a', '"', ':', '1', '}'}));
}

}  // namespace
}  // namespace vellari
