/*
 * Pins down how a channel's failure becomes an AppException with loggable data, which keys count
 * as inside a directory, and how the directory-backed test double behaves. The mapping cases pass
 * a ready-made exception through one helper and inspect the code, message and data that come out.
 * The double's cases run coroutines on the channel and then look at the store behind it, so
 * fixture and channel must share one store object. Faults injected into the store come out through
 * the same mapping, which ties the two halves together.
 */
#include "services/sync/core/server/channels/base.h"

#include "net/http_error.h"
#include "services/sync/core/server/server_test_support.h"
#include "support/channels/fake_dir_channel.h"
#include "support/test_env.h"
#include "utils/exception.h"

#include <stdexcept>

namespace vellari {
namespace {

using test::keysOf;

class ChannelErrorTest : public test::AppTest {
 protected:
  // Runs the base set-up before asking appSupport() for the store's directory. The origin "s3" and
  // the account "u1" given to the channel are the values that the tests expect back as "origin"
  // and "uid" in the error data.
  void SetUp() override {
    test::AppTest::SetUp();
    store = std::make_shared<test::FakeDirStore>(appSupport() / "target");
    channel = std::make_unique<test::FakeDirChannel>(Json::object(), "s3", "u1", store);
  }

  // Calls the mapping and hands back the AppException it throws, so a test can inspect it as a
  // value. A call that returns without throwing is recorded as a failure and yields the code
  // "none"; an exception of another type is not caught here and ends the test.
  AppException mapped(const std::string& operation, std::exception_ptr error, ChannelErrorOptions options = {}) {
    try {
      throwChannelException(*channel, operation, error, {}, options);
    } catch (const AppException& e) {
      return e;
    }
    ADD_FAILURE() << "no AppException";
    return AppException("none");
  }

  // Held by the fixture as well as by the channel, so that a test can place files, set faults and
  // read results without going through the channel under test.
  std::shared_ptr<test::FakeDirStore> store;
  std::unique_ptr<test::FakeDirChannel> channel;
};

// Builds the options for one mapping call. A code that is left out stays nullopt, which is
// different from an empty text: the mapping then picks its own default.
ChannelErrorOptions at(std::string path, std::optional<std::string> fallback = std::nullopt,
                       std::optional<std::string> notFound = std::nullopt) {
  ChannelErrorOptions o;
  o.path = std::move(path);
  o.fallbackCode = std::move(fallback);
  o.notFoundCode = std::move(notFound);
  return o;
}

TEST_F(ChannelErrorTest, Http401IsUnauthorizedWithStatusAndBodyAndNoSecrets) {
  // The body holds a token pair on purpose: the readable part of a reply has to survive in
  // "response" while the token's value is removed from it.
  AppException e = mapped("updateFile", test::httpStatusError(401, "<Error>denied access_token=SECRETBODY</Error>"),
                          at("vellari/DATA/u1/snapshots/widget.json", "sync_s3_err"));
  // Status 401 outranks the fallback code passed above, so "sync_s3_err" must not appear here.
  EXPECT_EQ(e.code(), "unauthorized");
  EXPECT_FALSE(e.message().has_value());
  const Json& d = *e.data();
  // The expected list is not alphabetical, so it fixes the order in which the keys are inserted as
  // well as which keys exist. Code that adds a key has to keep this order.
  EXPECT_EQ(keysOf(d), (std::vector<std::string>{"origin", "uid", "operation", "path", "cause", "statusCode", "response"}));
  EXPECT_EQ(d["origin"], "s3");
  EXPECT_EQ(d["uid"], "u1");
  EXPECT_EQ(d["operation"], "updateFile");
  EXPECT_EQ(d["statusCode"], 401);
  EXPECT_NE(d["response"].get<std::string>().find("<Error>denied"), std::string::npos);
  // Searches the whole serialized map and not single fields, so a secret that slips in through the
  // cause, the path or a key added later is found too.
  std::string all = d.dump();
  for (const char* secret : {"QUERYSECRET", "HEADERSECRET", "SECRETBODY", "X-Amz-Signature="})
    EXPECT_EQ(all.find(secret), std::string::npos) << secret << " in " << all;
  // Removing secrets must not empty the cause: the host stays readable, so a log still shows which
  // server refused.
  EXPECT_NE(d["cause"].get<std::string>().find("bucket.example.com"), std::string::npos);
}

TEST_F(ChannelErrorTest, CodeByStatusFallbackAndNotFoundCode) {
  struct Case {
    int status;
    std::optional<std::string> fallback, notFound;
    std::string code;
  };
  // Each row gives status, fallback code, not-found code and expected code. The not-found code
  // counts for 404 only, 401 is "unauthorized", and everything else takes the fallback or, without
  // one, "sync_remote_service_err". The 403 row shows that a refusal other than 401 gets no
  // special code: with "sync_x_err" and "nf" given, the fallback is used.
  const Case cases[] = {
      {404, std::nullopt, std::nullopt, "sync_remote_service_err"},
      {404, "sync_x_err", std::nullopt, "sync_x_err"},
      {404, "sync_x_err", "sync_alioss_bucket_notfound_err", "sync_alioss_bucket_notfound_err"},
      {401, std::nullopt, "nf", "unauthorized"},
      {500, std::nullopt, "nf", "sync_remote_service_err"},
      {403, "sync_x_err", "nf", "sync_x_err"},
  };
  for (const auto& c : cases) {
    AppException e = mapped("delFile", test::httpStatusError(c.status), at("k", c.fallback, c.notFound));
    EXPECT_EQ(e.code(), c.code) << c.status;
    EXPECT_EQ((*e.data())["statusCode"], c.status);
    // An empty body adds no "response".
    EXPECT_FALSE(e.data()->contains("response"));
  }
}

TEST_F(ChannelErrorTest, ResponseBodyIsCutAfter500Characters) {
  // Exactly 500 characters pass unchanged and without dots. The 501st character below triggers the
  // cut, so the text that results is 500 characters plus "...".
  std::string exact(500, 'a');
  EXPECT_EQ((*mapped("getFile", test::httpStatusError(500, exact), at("k")).data())["response"], exact);
  std::string longer = std::string(500, 'b') + "c";
  EXPECT_EQ((*mapped("getFile", test::httpStatusError(500, longer), at("k")).data())["response"],
            std::string(500, 'b') + "...");
  // Characters, not bytes: a multi-byte character is never split.
  std::string wide;
  // Each round adds one two-byte UTF-8 character, so 501 characters take 1002 bytes. The 500 that
  // are kept fill the first 1000 bytes; a limit counted in bytes would keep only 250 of them.
  for (int i = 0; i < 501; ++i) wide += "\xC3\xA9";
  std::string cut = (*mapped("getFile", test::httpStatusError(500, wide), at("k")).data())["response"];
  EXPECT_EQ(cut, wide.substr(0, 1000) + "...");
}

TEST_F(ChannelErrorTest, FailureWithoutReplyHasNullStatusAndNoResponse) {
  // A request that got no reply keeps the "statusCode" key with a null value. That separates it
  // from an error that has nothing to do with HTTP, where the key is absent altogether.
  AppException e = mapped("getFile", test::httpConnectError(), at("k", "sync_x_err"));
  EXPECT_EQ(e.code(), "sync_x_err");
  const Json& d = *e.data();
  // Fatal on purpose, because the lookup in the const map on the next line relies on the key being
  // there.
  ASSERT_TRUE(d.contains("statusCode"));
  EXPECT_TRUE(d["statusCode"].is_null());
  EXPECT_FALSE(d.contains("response"));
  EXPECT_EQ(d["cause"].get<std::string>().find("QUERYSECRET"), std::string::npos);
  std::string line = formatLogEntries(d);
  EXPECT_EQ(line.find("statusCode"), std::string::npos);
  // rfind with position 0 matches only at the start of the line, so this is a prefix test. The
  // text after "cause=" is left open because its wording belongs to the HTTP layer.
  EXPECT_EQ(line.rfind("origin=s3 uid=u1 operation=getFile path=k cause=", 0), 0u) << line;
}

TEST_F(ChannelErrorTest, OtherErrorsHaveNoStatusKeyAndCreateClientNoPath) {
  // Called without options, so there is no path to report and the "path" key is left out instead
  // of being written empty.
  AppException e = mapped("createClient", std::make_exception_ptr(std::runtime_error("missing bucket")));
  EXPECT_EQ(e.code(), "sync_remote_service_err");
  EXPECT_EQ(keysOf(*e.data()), (std::vector<std::string>{"origin", "uid", "operation", "cause"}));
  EXPECT_EQ((*e.data())["cause"], "missing bucket");
}

TEST_F(ChannelErrorTest, CaughtAppExceptionKeepsCodeAndMessageAndMergesData) {
  // Makes an AppException that already has a code and a message, as a nested channel call would
  // throw it; only its data differs between the three cases.
  auto caught = [](std::optional<Json> data) {
    return std::make_exception_ptr(AppException("1009", std::string("token held"), std::move(data)));
  };
  // The inner data is laid over the mapping's own entries. "operation" exists already, so it keeps
  // its third place but takes the value "inner", while "channelId" is new and goes to the end.
  AppException withMap = mapped("getFile", caught(Json{{"channelId", "x"}, {"operation", "inner"}}), at("k"));
  EXPECT_EQ(withMap.code(), "1009");
  EXPECT_EQ(withMap.message(), "token held");
  EXPECT_EQ(keysOf(*withMap.data()),
            (std::vector<std::string>{"origin", "uid", "operation", "path", "cause", "channelId"}));
  EXPECT_EQ((*withMap.data())["operation"], "inner");

  // A list has no keys to merge, so it is kept whole as text under "sourceData". Texts inside it
  // lose their quotes: [1, "a"] becomes "[1, a]".
  AppException withList = mapped("getFile", caught(Json::array({1, "a"})), at("k"));
  EXPECT_EQ((*withList.data())["sourceData"], "[1, a]");

  AppException withNull = mapped("getFile", caught(std::nullopt), at("k"));
  EXPECT_EQ(keysOf(*withNull.data()), (std::vector<std::string>{"origin", "uid", "operation", "path", "cause"}));
}

TEST(ChannelLogLine, LeavesOutNullEntriesAndWritesTextsBare) {
  Json d = {{"origin", "6"}, {"statusCode", nullptr}, {"byteLength", 12}, {"path", "a/b"}};
  EXPECT_EQ(formatLogEntries(d), "origin=6 byteLength=12 path=a/b");
}

TEST(ChannelKeys, KeyInDirIsThePathOrBelowItsSlash) {
  struct Case {
    const char* key;
    const char* dir;
    bool in;
  };
  // A bare prefix test would accept "u10" and "u1.bak" for the directory "u1"; the key has to be
  // equal or go on with a slash. A directory that already ends in a slash works as well. The empty
  // directory contains nothing, so a directory text left empty cannot select every key.
  const Case cases[] = {
      {"vellari/DATA/u1", "vellari/DATA/u1", true},
      {"vellari/DATA/u1/snapshots/manifest.json", "vellari/DATA/u1", true},
      {"vellari/DATA/u1/x", "vellari/DATA/u1/", true},
      {"vellari/DATA/u10/snapshots/manifest.json", "vellari/DATA/u1", false},
      {"vellari/DATA/u1.bak", "vellari/DATA/u1", false},
      {"vellari/DATA", "vellari/DATA/u1", false},
      {"anything", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isKeyInDir(c.key, c.dir), c.in) << c.key << " in " << c.dir;
}

// Zero stands for "no HTTP reply", whatever the reason. The null pointer has to be handled before
// any rethrow, since std::rethrow_exception requires a non-null argument.
TEST(ChannelStatus, HttpStatusOfOnlyForReplies) {
  EXPECT_EQ(httpStatusOf(test::httpStatusError(404)), 404);
  EXPECT_EQ(httpStatusOf(test::httpConnectError()), 0);
  EXPECT_EQ(httpStatusOf(std::make_exception_ptr(std::runtime_error("x"))), 0);
  EXPECT_EQ(httpStatusOf(nullptr), 0);
}

// The contract every channel keeps, shown on the directory-backed double that
// the other suites use as a target.
class FakeDirChannelTest : public ChannelErrorTest {
 protected:
  // Passes the lambda itself on instead of calling it here. A coroutine lambda reads its captures
  // from the closure object and not from its own frame, so the closure has to live until the task
  // is done.
  template <class Fn>
  auto go(Fn fn) {
    return test::run(std::move(fn));
  }
};

using test::bytesOf;

TEST_F(FakeDirChannelTest, ReadsWritesAndDeletesWholeFiles) {
  auto& ch = *channel;
  go([&]() -> Task<void> { co_await ch.updateFile("vellari/DATA/u1/a.json", bytesOf(R"({"x":1})")); });
  auto bytes = go([&]() -> Task<ChannelFile> { co_return co_await ch.getFile("vellari/DATA/u1/a.json", ChannelResponseType::bytes); });
  EXPECT_EQ(std::get<Bytes>(bytes), bytesOf(R"({"x":1})"));
  // The response type decides which alternative of ChannelFile is filled: bytes gives Bytes, plain
  // gives a Json holding the raw text, and the default gives the parsed document. std::get throws
  // if the wrong alternative is asked for.
  auto plain = go([&]() -> Task<ChannelFile> { co_return co_await ch.getFile("vellari/DATA/u1/a.json", ChannelResponseType::plain); });
  EXPECT_EQ(std::get<Json>(plain), R"({"x":1})");
  auto json = go([&]() -> Task<ChannelFile> { co_return co_await ch.getFile("vellari/DATA/u1/a.json"); });
  EXPECT_EQ(std::get<Json>(json)["x"], 1);
  // A missing file is an ordinary result and not an exception, so callers have to test for it with
  // isMissingFile before they use the content.
  auto missing = go([&]() -> Task<ChannelFile> { co_return co_await ch.getFile("vellari/DATA/u1/none", ChannelResponseType::bytes); });
  EXPECT_TRUE(isMissingFile(missing));
  // A delete repeated after an interrupted run succeeds.
  go([&]() -> Task<void> { co_await ch.delFile("vellari/DATA/u1/a.json"); });
  go([&]() -> Task<void> { co_await ch.delFile("vellari/DATA/u1/a.json"); });
  EXPECT_FALSE(store->exists("vellari/DATA/u1/a.json"));
  EXPECT_TRUE(go([&]() -> Task<bool> { co_return co_await ch.ping("vellari/DATA/u1/ping"); }));
  EXPECT_FALSE(store->exists("vellari/DATA/u1/ping"));
}

TEST_F(FakeDirChannelTest, RemoveDirNeverReachesAnAccountWithALongerId) {
  // "u10" and "u1x" begin with the same text as the directory of "u1". A removal by bare prefix
  // would delete another account's files.
  for (const char* k : {"vellari/DATA/u1/snapshots/manifest.json", "vellari/DATA/u1/pages/p/assets/a",
                        "vellari/DATA/u10/snapshots/manifest.json", "vellari/DATA/u1x"})
    store->put(k, std::string("x"));
  go([&]() -> Task<void> { co_await channel->removeDir("vellari/DATA/u1"); });
  EXPECT_EQ(store->keys(), (std::vector<std::string>{"vellari/DATA/u10/snapshots/manifest.json", "vellari/DATA/u1x"}));
  // Nothing there is not an error.
  go([&]() -> Task<void> { co_await channel->removeDir("vellari/DATA/u1"); });
}

TEST_F(FakeDirChannelTest, InjectedFaults) {
  auto& ch = *channel;
  store->put("vellari/DATA/u1/f", std::string("content"));
  // The second operation fails, through the shared mapping.
  store->failNth(2, [] { return test::httpStatusError(401); });
  go([&]() -> Task<ChannelFile> { co_return co_await ch.getFile("vellari/DATA/u1/f", ChannelResponseType::bytes); });
  AppException e = test::appErrorOf([&]() -> Task<ChannelFile> { co_return co_await ch.getFile("vellari/DATA/u1/f"); });
  EXPECT_EQ(e.code(), "unauthorized");
  EXPECT_EQ((*e.data())["operation"], "getFile");

  // This fault is tied to one path and one operation name. A connection error has no status, so
  // the default code is expected, and the file must not exist afterwards because the write was
  // never carried out.
  store->failPath("vellari/DATA/u1/g", [] { return test::httpConnectError(); }, "updateFile");
  EXPECT_EQ(test::appErrorOf([&]() -> Task<void> {
              Bytes none;
              co_await ch.updateFile("vellari/DATA/u1/g", std::move(none));
            }).code(),
            "sync_remote_service_err");
  EXPECT_FALSE(store->exists("vellari/DATA/u1/g"));

  // The file is still there; the store only denies it for a single read. That is why the first
  // call sees a missing file and the second one reads it.
  store->missingOnce("vellari/DATA/u1/f");
  auto first = go([&]() -> Task<ChannelFile> { co_return co_await ch.getFile("vellari/DATA/u1/f", ChannelResponseType::bytes); });
  auto second = go([&]() -> Task<ChannelFile> { co_return co_await ch.getFile("vellari/DATA/u1/f", ChannelResponseType::bytes); });
  EXPECT_TRUE(isMissingFile(first));
  EXPECT_FALSE(isMissingFile(second));

  // The upload reports success although only 3 of the 6 bytes are stored, so "abcdef" is read back
  // as "abc". Code that trusts a finished upload without checking it can be tested this way.
  store->truncateUpload("vellari/DATA/u1/t", 3);
  go([&]() -> Task<void> { co_await ch.updateFile("vellari/DATA/u1/t", bytesOf("abcdef")); });
  EXPECT_EQ(store->read("vellari/DATA/u1/t"), bytesOf("abc"));

  int calls = 0;
  std::size_t seenAt = 0;
  // The hook runs once. The operation count it sees equals the count after the first delete, so
  // that delete was already counted when the hook ran; the second delete leaves calls at 1.
  store->between(1, [&]() -> Task<void> {
    ++calls;
    seenAt = store->operationCount();
    co_return;
  });
  go([&]() -> Task<void> { co_await ch.delFile("vellari/DATA/u1/t"); });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(seenAt, store->operationCount());
  go([&]() -> Task<void> { co_await ch.delFile("vellari/DATA/u1/t"); });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(store->log().back(), "delFile vellari/DATA/u1/t");
}

}  // namespace
}  // namespace vellari
