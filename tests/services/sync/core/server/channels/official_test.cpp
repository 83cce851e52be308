/*
 * Checks the own sync service's channel against a fake web service: how paths become keys, how
 * replies are told apart from file content, and which stored token is sent. The fixture signs in
 * before it builds the channel, and tests then change preferences or packaged config under the
 * same channel to steer later operations. Stored files lie below the app support directory, so a
 * test can inspect or plant them there without the channel. Two static helpers split the reply
 * handling, one deciding whether a body is a JSON object and one taking the envelope apart.
 */
#include "services/sync/core/server/channels/official.h"

#include "apis/api_fixture.h"
#include "services/sync/core/server/server_test_support.h"
#include "support/deep_json.h"

#include <gtest/gtest.h>

#include <fstream>

namespace vellari {
namespace {

namespace fs = std::filesystem;
using test::appErrorOf;

class OfficialChannelTest : public test::ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    packageFakeService();
    signIn("access-1", "refresh-1");
    channel = std::make_shared<OfficialChannel>("u1");
  }
  // Takes the key as the service sees it, without the account prefix, so a test fails if the
  // channel sends the full path.
  fs::path served(const std::string& key) { return appSupport() / "channel" / key; }
  ChannelFile get(const std::string& path) {
    return test::run([this, path]() -> Task<ChannelFile> { co_return co_await channel->getFile(path); });
  }
  void put(const std::string& path, const std::string& text) {
    test::run([this, path, text]() -> Task<void> {
      Bytes bytes(text.begin(), text.end());
      co_await channel->updateFile(path, std::move(bytes));
    });
  }
  std::shared_ptr<OfficialChannel> channel;
};

// Gives a marker for a result that holds no bytes, such as the missing-file value, so a comparison
// fails readably.
std::string fileText(const ChannelFile& file) {
  const Bytes* bytes = std::get_if<Bytes>(&file);
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("<not bytes>");
}

TEST_F(OfficialChannelTest, FilesGoThroughTheServiceUnderKeysRelativeToTheAccount) {
  const std::string key = "vellari/DATA/u1/pages/p1/data.json";
  put(key, "VSYN-envelope");
  ASSERT_TRUE(fs::exists(served("pages/p1/data.json")));
  EXPECT_EQ(fileText(get(key)), "VSYN-envelope");

  fs::path local = appSupport() / "asset.bin";
  std::ofstream(local, std::ios::binary) << std::string(70000, 'z');
  test::run([&]() -> Task<void> {
    co_await channel->updateFileFromFile("vellari/DATA/u1/pages/p1/assets/a1", local.string());
  });
  // The size is compared on the service's side, so it shows that the whole local file arrived and
  // not just its first part.
  EXPECT_EQ(fs::file_size(served("pages/p1/assets/a1")), 70000u);

  test::run([&]() -> Task<void> { co_await channel->delFile(key); });
  EXPECT_TRUE(isMissingFile(get(key)));  // the service's "Failed to get file"
  // The asset uploaded above is still inside, so this removes a directory with content.
  test::run([&]() -> Task<void> { co_await channel->removeDir("vellari/DATA/u1/pages/p1"); });
  EXPECT_FALSE(fs::exists(served("pages/p1")));

  auto requests = service_->requests();
  // Starts as false so that the test also fails when no request to the channel route was recorded.
  bool authorised = false;
  for (const auto& r : requests) {
    if (r.path() == "/api/sync/channel") authorised = r.header("authorization") == "Bearer access-1";
  }
  EXPECT_TRUE(authorised);
}

TEST_F(OfficialChannelTest, KeysLoseOnlyTheAccountsOwnPrefix) {
  // The prefix counts only with the slash after the account. The first path loses vellari/DATA/u1/
  // and keeps pages/p1/data.json, while u10 and the bare account folder stay whole.
  const std::pair<const char*, const char*> cases[] = {
      {"vellari/DATA/u1/pages/p1/data.json", "pages/p1/data.json"},
      {"vellari/DATA/u1/snapshots/manifest.json", "snapshots/manifest.json"},
      {"vellari/DATA/u10/snapshots/manifest.json", "vellari/DATA/u10/snapshots/manifest.json"},
      {"vellari/DATA/u1", "vellari/DATA/u1"},
      {"other/key", "other/key"},
  };
  for (const auto& [path, key] : cases) EXPECT_EQ(channel->_toOfficialKey(path), key) << path;
}

TEST_F(OfficialChannelTest, ReplyEnvelopesAreUnwrappedAndOtherBodiesAreTheFile) {
  EXPECT_EQ(OfficialChannel::_unwrapOfficialPayload(Json{{"code", 0}, {"data", {{"a", 1}}}}), Json({{"a", 1}}));
  // With the second argument true, a failed file read becomes null, the sign of a missing file.
  // The same reply without it is thrown just below, with the number 1404 turned into the text of
  // the code.
  EXPECT_TRUE(OfficialChannel::_unwrapOfficialPayload(Json{{"code", 1404}, {"message", "Failed to get file: x"}}, true)
                  .is_null());
  AppException refused = appErrorOf([] {
    OfficialChannel::_unwrapOfficialPayload(Json{{"code", 1404}, {"message", "Failed to get file: x"}});
  });
  EXPECT_EQ(refused.code(), "1404");
  AppException other = appErrorOf([] {
    // The flag does not swallow other errors: this message is not about a missing file, so code,
    // message and data all go into the exception.
    OfficialChannel::_unwrapOfficialPayload(Json{{"code", "2001"}, {"message", "quota"}, {"data", {{"k", 1}}}}, true);
  });
  EXPECT_EQ(other.code(), "2001");
  EXPECT_EQ(other.message(), "quota");
  EXPECT_EQ(other.data(), Json({{"k", 1}}));
  // A code that is present but null is an error too, and takes the general code system.
  EXPECT_EQ(appErrorOf([] { OfficialChannel::_unwrapOfficialPayload(Json{{"code", nullptr}, {"message", "m"}}); }).code(),
            "system");

  struct Case {
    std::string body;
    bool envelope;
  };
  // Only a body that parses to an object counts, with leading white space allowed. The first row
  // has no code member and still passes, since that is judged in a later step. In the fifth row
  // the byte C3 needs a continuation byte and 28 is none, so the text is not valid UTF-8.
  const Case bodies[] = {
      {"  \n{\"version\":2}", true},
      {"{\"code\":0}", true},
      {"[1]", false},
      {"", false},
      {std::string("{\"a\":\"") + char(0xC3) + char(0x28) + "\"}", false},
      {"VSYN\x01", false},
      // Nested deeper than the app reads: the file's own bytes, not a reply.
      {R"({"code":0,"data":)" + test::deepArrayText(60000) + "}", false},
  };
  for (const auto& c : bodies) EXPECT_EQ(OfficialChannel::_tryDecodeOfficialPayload(c.body).has_value(), c.envelope) << c.body;

  // A stored object without "code" is a file, returned byte for byte.
  fs::create_directories(served("snapshots"));
  // The two leading spaces would vanish if the channel parsed the object and wrote it out again.
  std::ofstream(served("snapshots/manifest.json")) << "  {\"version\":2,\"updatedAt\":\"t\"}";
  EXPECT_EQ(fileText(get("vellari/DATA/u1/snapshots/manifest.json")), "  {\"version\":2,\"updatedAt\":\"t\"}");
  // The byte FF never occurs in UTF-8, so this body cannot be parsed despite its braces.
  std::string notUtf8 = std::string("{") + char(0xFF) + "}";
  std::ofstream(served("snapshots/odd")) << notUtf8;
  EXPECT_EQ(fileText(get("vellari/DATA/u1/snapshots/odd")), notUtf8);
}

TEST_F(OfficialChannelTest, TheTokenComesFromTheFirstRecordThatIsAnObject) {
  // This record parses but is an array, so it is passed over and the token comes from the second
  // record.
  setPref("webview__auth_token_u1", "[1,2]");
  setPref("auth_tokenu1", Json{{"access_token", "access-1"}}.dump());
  put("vellari/DATA/u1/ping", "x");
  EXPECT_TRUE(fs::exists(served("ping")));

  // Now neither record is an object, which leaves no token. The write fails as unauthorized under
  // its own operation name.
  setPref("auth_tokenu1", "[]");
  AppException none = appErrorOf([&] { put("vellari/DATA/u1/ping", "x"); });
  EXPECT_EQ(none.code(), "unauthorized");
  EXPECT_EQ(none.data()->at("origin"), "0");
  EXPECT_EQ(none.data()->at("operation"), "updateFile");

  // A record that cannot be parsed is not passed over. Going on to the second record, which is
  // still an empty array, would have given unauthorized instead of this code.
  for (const std::string& record : {std::string("not json"), test::deepArrayText(60000)}) {
    setPref("webview__auth_token_u1", record);
    EXPECT_EQ(appErrorOf([&] { get("vellari/DATA/u1/ping"); }).code(), "official_oss_service_err");
  }

  // This record is well formed, so the token is sent and the service turns it down, which is why
  // the error carries a status of 401.
  setPref("webview__auth_token_u1", Json{{"access_token", "stale"}}.dump());
  AppException rejected = appErrorOf([&] { get("vellari/DATA/u1/ping"); });
  EXPECT_EQ(rejected.code(), "unauthorized");
  EXPECT_EQ(rejected.data()->at("statusCode"), 401);
}

class OfficialChannelRegionTest : public OfficialChannelTest {
 protected:
  void SetUp() override {
    // Calls the base fixture directly and leaves out the parent's packageFakeService, because each
    // test here writes its own packaged config.
    ApiTest::SetUp();
    useRegion(false);
    signIn("access-1", "refresh-1");
    channel = std::make_shared<OfficialChannel>("u1");
  }
  void TearDown() override {
    // The region is switched back before the rest of the teardown so that the choice does not
    // reach later tests.
    useRegion(true);
    OfficialChannelTest::TearDown();
  }
};

TEST_F(OfficialChannelRegionTest, AnEmptyOverseasAddressIsUsedAsItIs) {
  writePackaged(Json{{"version", 1}, {"api_prefix", service_->origin()}, {"us_api_prefix", ""}});
  // The empty string counts as a configured address, so the main one is not tried and the request
  // has nowhere to go.
  EXPECT_EQ(appErrorOf([&] { get("vellari/DATA/u1/ping"); }).code(), "system");
}

TEST_F(OfficialChannelRegionTest, AnAbsentOverseasAddressFallsBackToTheMainOne) {
  writePackaged(Json{{"version", 1}, {"api_prefix", service_->origin()}});
  // Nothing was stored under this key. Getting the missing-file value instead of an exception
  // shows that the request reached the fake service through api_prefix.
  EXPECT_TRUE(isMissingFile(get("vellari/DATA/u1/ping")));
}

}  // namespace
}  // namespace vellari
