/*
 * Checks how an origin text or a stored channel id leads to a channel object. Kinds of channel are
 * rows in a registry, each with the origins it serves and a builder. Resolving reads the current
 * account's record, picks the entry by id, decrypts its configuration and has the matching row
 * build the channel. Recorders take the place of real providers: they keep the arguments of each
 * build and return a directory-backed channel. Test rows are registered through scoped objects,
 * because a kind or origin left in the registry would block a later registration.
 */
#include "services/sync/core/server/channels/channels.h"
#include "services/sync/core/server/channels/icloud.h"
#include "services/sync/core/server/channels/official.h"

#include "services/database/user.h"
#include "services/sync/core/server/server_test_support.h"
#include "utils/utils.h"

#include <stdexcept>

namespace vellari {
namespace {

using test::appErrorOf;
using test::keysOf;

// Records what each build received.
struct Recorder {
  std::vector<ChannelBuildArgs> builds;
  // Has to be set before the first build, since each channel made by the builder receives this
  // pointer.
  std::shared_ptr<test::FakeDirStore> store;
  // The returned function captures this, so the recorder must stay in place for as long as its row
  // is registered. Local recorders are therefore declared before the ScopedChannelBuilder, which
  // is then destroyed first.
  ChannelBuilder builder() {
    return [this](const ChannelBuildArgs& args) -> std::shared_ptr<BaseChannel> {
      builds.push_back(args);
      return std::make_shared<test::FakeDirChannel>(args.config, args.origin, args.accountId, store);
    };
  }
};

class ChannelResolutionTest : public test::SyncServerTest {
 protected:
  // Goes straight from an origin text to a builder, with no account record and no channel id
  // involved. The account is fixed to "u1".
  std::shared_ptr<BaseChannel> custom(const std::string& origin, Json config = Json::object()) {
    return getCustomChannel(std::move(config), origin, "u1");
  }
  // Creates the service inside the coroutine, so it lives until the awaited call has finished.
  // Passing no id leaves the choice of channel to the account's record.
  std::shared_ptr<BaseChannel> resolve(std::optional<std::string> channelId = std::nullopt) {
    return test::run([channelId]() -> Task<std::shared_ptr<BaseChannel>> {
      SyncServerChannelService service(channelId);
      co_return co_await service.getChannel();
    });
  }
  // Takes the same decision as resolve() but returns the id as text.
  std::string targetId(std::optional<std::string> channelId = std::nullopt) {
    return test::run([channelId]() -> Task<std::string> {
      SyncServerChannelService service(channelId);
      co_return co_await service.getTargetChannelId();
    });
  }
  // The id is a Json value and not a string, because stored ids may be numbers and the tests need
  // both forms.
  Json entry(Json id, std::string origin, Json config = Json::object()) {
    return Json{{"id", std::move(id)}, {"origin", std::move(origin)}, {"config", std::move(config)}};
  }
  Recorder s3, webdav, official;
};

TEST_F(ChannelResolutionTest, OriginsMatchExactlyByValueOrAlias) {
  s3.store = store;
  test::ScopedChannelBuilder reg(ChannelKindRow{"AmazonS3Channel", "s3", {"6", "minio_s3"}, s3.builder()});
  // The channel keeps the origin text it was asked for: "6" stays "6" and is not turned into "s3",
  // although both lead to the same member.
  for (const char* origin : {"s3", "6", "minio_s3"}) EXPECT_EQ(custom(origin)->origin(), origin);
  ASSERT_EQ(s3.builds.size(), 3u);
  EXPECT_EQ(s3.builds[0].member, SyncOriginEnum::AWSS3);
  EXPECT_EQ(s3.builds[2].member, SyncOriginEnum::MinIOS3);
  EXPECT_EQ(s3.builds[0].accountId, "u1");
  // Near misses: another case, a space on either side, the empty text and an unknown name. "0" is
  // in the list too, because the own service cannot be reached as a custom channel.
  for (const char* origin : {"S3", " 6", "6 ", "", "0", "webdav2"})
    EXPECT_EQ(appErrorOf([&] { custom(origin); }).code(), "sync_channel_notFound") << origin;
  // An alias counts only if the caller passes it in; the enum member alone does not match its
  // alias.
  EXPECT_TRUE(_matchOrigin("alioss", SyncOriginEnum::AliYunOSS, {"alioss"}));
  EXPECT_FALSE(_matchOrigin("alioss", SyncOriginEnum::AliYunOSS));
  EXPECT_EQ(toString(SyncOriginEnum::AWSS3), "SyncOriginEnum.AWSS3");
  EXPECT_EQ(toString(SyncOriginEnum::Pan123), "SyncOriginEnum.Pan123");
  // Fixes the number of members, so adding an origin means changing this line as well.
  EXPECT_EQ(syncOriginMembers().size(), 22u);
}

// The preset of a WebDAV-like service is the WebDAV provider's to choose from
// the member it is given: the configuration reaches the builder as stored,
// and neither the channel nor the account record gains a "preset" key.
TEST_F(ChannelResolutionTest, WebDavOriginsReachTheirBuilderWithTheConfigurationAsStored) {
  webdav.store = store;
  test::ScopedChannelBuilder reg(ChannelKindRow{"WebDAVChannel",
                                                "webdav",
                                                {"webdav", "115_pan", "guangya_pan", "jianguoyun", "123_pan",
                                                 "nas_webdav", "synology_nas", "qnap_nas"},
                                                webdav.builder()});
  const std::pair<const char*, SyncOriginEnum> cases[] = {{"123_pan", SyncOriginEnum::Pan123},
                                                          {"jianguoyun", SyncOriginEnum::JianGuoYun},
                                                          {"synology_nas", SyncOriginEnum::SynologyNAS},
                                                          {"webdav", SyncOriginEnum::WebDAV},
                                                          {"qnap_nas", SyncOriginEnum::QNAPNAS}};
  for (const auto& [origin, member] : cases) {
    custom(origin, Json{{"url", "https://dav.example"}});
    const auto& args = webdav.builds.back();
    // The label is the same for all services of this row, so a builder has to tell them apart by
    // origin or member.
    EXPECT_EQ(args.providerLabel, "webdav") << origin;
    EXPECT_EQ(args.origin, origin);
    EXPECT_EQ(args.member, member) << origin;
    EXPECT_EQ(args.config, (Json{{"url", "https://dav.example"}})) << origin;
  }
  // Through the stored record: neither the channel nor the account gains a preset.
  addAccount("u1", "abcdefghijklmnop", Json::array({entry("c1", "123_pan", Json{{"user", "me"}})}));
  EXPECT_EQ(resolve()->config(), (Json{{"user", "me"}}));
  EXPECT_EQ(webdav.builds.back().member, SyncOriginEnum::Pan123);
  // Reads the account back from the database, because a preset could have been written into the
  // stored record without showing in the channel's copy of the configuration.
  auto users = test::run([]() -> Task<std::vector<Json>> { co_return co_await queryUsersDB(); });
  EXPECT_FALSE(users.at(0)["config"]["sync_channels"][0]["config"].contains("preset"));
  // A record that still holds a preset key hands it on unchanged.
  addAccount("u1", "abcdefghijklmnop", Json::array({entry("c1", "webdav", Json{{"preset", "jianguoyun"}})}));
  EXPECT_EQ(resolve()->config(), (Json{{"preset", "jianguoyun"}}));
}

TEST_F(ChannelResolutionTest, TheRegistryKeepsOneRowPerKindAndOneKindPerOrigin) {
  Recorder first, second;
  first.store = second.store = store;
  test::ScopedChannelBuilder reg(ChannelKindRow{"AmazonS3Channel", "s3", {"6"}, first.builder()});
  // Returns the error text of a refused row, or "registered" if the row was accepted. Only
  // std::logic_error is caught, so a refusal by another exception type fails the test. A row
  // accepted by mistake would stay in the registry and also upset the checks further down.
  auto refused = [](ChannelKindRow row) {
    try {
      registerChannelKind(std::move(row));
    } catch (const std::logic_error& e) {
      return std::string(e.what());
    }
    return std::string("registered");
  };
  // The same kind twice, an origin (or its alias) that another kind serves,
  // a member named twice, a row without kind or builder.
  EXPECT_NE(refused({"AmazonS3Channel", "s3", {"minio_s3"}, second.builder()}), "registered");
  // "s3" is not listed by the first row, but it names the same member as "6", so it counts as
  // taken.
  EXPECT_NE(refused({"OtherS3Channel", "s3", {"s3"}, second.builder()}), "registered");
  EXPECT_NE(refused({"OtherS3Channel", "s3", {"minio_s3", "minio_s3"}, second.builder()}), "registered");
  EXPECT_NE(refused({"OtherS3Channel", "s3", {"7", "r2"}, second.builder()}), "registered");
  EXPECT_NE(refused({"", "s3", {"7"}, second.builder()}), "registered");
  EXPECT_NE(refused({"OtherS3Channel", "s3", {"7"}, {}}), "registered");
  // The built-in rows are protected by the same rules: the own service's kind is already present,
  // and "4" is served by the iCloud row.
  EXPECT_NE(refused({kOfficialChannelKind, std::nullopt, {}, second.builder()}), "registered");
  EXPECT_NE(refused({"OtherCloudChannel", std::nullopt, {"4"}, second.builder()}), "registered");
  // Refused rows leave the registry as it was.
  EXPECT_FALSE(channelKindRow("OtherS3Channel").has_value());
  // A refused row must leave nothing behind, not even a part of itself: "s3" still goes to the
  // first builder, the second one never ran, and "minio_s3", which only refused rows had named, is
  // still unknown.
  EXPECT_EQ(custom("s3")->origin(), "s3");
  EXPECT_EQ(first.builds.size(), 1u);
  EXPECT_TRUE(second.builds.empty());
  EXPECT_EQ(appErrorOf([&] { custom("minio_s3"); }).code(), "sync_channel_notFound");

  // The built-in kinds register first, through the same call.
  const auto kinds = registeredChannelKinds();
  // Two built-in kinds plus the row of this test make at least three. The check is fatal because
  // the next lines index into the list.
  ASSERT_GE(kinds.size(), 3u);
  EXPECT_EQ(kinds[0], kOfficialChannelKind);
  EXPECT_EQ(kinds[1], kAppleCloudChannelKind);
}

TEST_F(ChannelResolutionTest, AProvidersOwnOriginResolvesAfterEveryMember) {
  Recorder own;
  own.store = store;
  test::ScopedChannelBuilder reg(ChannelKindRow{"ExampleDavChannel", "example_dav", {"example_dav"}, own.builder()});
  EXPECT_EQ(custom("example_dav")->origin(), "example_dav");
  ASSERT_EQ(own.builds.size(), 1u);
  // No member has this text, so the builder receives no member and has to work from the origin and
  // the label.
  EXPECT_FALSE(own.builds[0].member.has_value());
  EXPECT_EQ(own.builds[0].providerLabel, "example_dav");
  EXPECT_EQ(channelKindRow("ExampleDavChannel")->label, "example_dav");
  // Exact comparison, as for the members.
  EXPECT_EQ(appErrorOf([&] { custom("Example_dav"); }).code(), "sync_channel_notFound");
  // Taking the row out takes the origin with it.
  ASSERT_TRUE(unregisterChannelKind("ExampleDavChannel").has_value());
  EXPECT_EQ(appErrorOf([&] { custom("example_dav"); }).code(), "sync_channel_notFound");
}

TEST_F(ChannelResolutionTest, ProviderChannelsAreNotFoundUntilRegistered) {
  // Holds only while nothing in the test program registers these origins. A provider that is
  // linked in with its own row has to be taken off this list.
  for (const char* origin : {"1", "2", "3", "5", "7", "8", "9", "10", "google_drive", "onedrive", "dropbox"}) {
    AppException e = appErrorOf([&] { custom(origin); });
    EXPECT_EQ(e.code(), "sync_channel_notFound") << origin;
    EXPECT_TRUE(e.message().has_value()) << origin;
  }
}

TEST_F(ChannelResolutionTest, TheOwnServiceAndICloudAreBuiltIn) {
  addAccount("u1", "abcdefghijklmnop", Json::array({entry("c1", "6"), entry("c2", "4")}));
  // "0" selects the own service directly; the record has no entry with that id and needs none.
  auto own = resolve("0");
  EXPECT_NE(dynamic_cast<OfficialChannel*>(own.get()), nullptr);
  EXPECT_EQ(own->origin(), "0");
  EXPECT_EQ(own->accountId(), "u1");
  auto icloud = resolve("c2");
  EXPECT_NE(dynamic_cast<AppleCloudChannel*>(icloud.get()), nullptr);
  EXPECT_EQ(icloud->origin(), "4");
}

TEST_F(ChannelResolutionTest, OwnServiceByChannelIdOrByTheRecordsOriginOnlyWhenNoneIsNamed) {
  official.store = store;
  // The scoped registration takes the place of the built-in row for the length of this test. A
  // plain registerChannelKind call would be refused, since the kind already exists.
  test::ScopedChannelBuilder reg(ChannelKindRow{kOfficialChannelKind, std::nullopt, {}, official.builder()});
  // The record contradicts itself on purpose: the id points to "c1" while the origin says "0". The
  // checks below show which of the two wins in each case.
  Json record = {{"account_id", "u1"},
                 {"ctime", "t"},
                 {"utime", "t"},
                 {"info", {{"secret", "abcdefghijklmnop"}}},
                 {"sync", {{"channel_id", "c1"}, {"channel_origin", "0"}}},
                 {"config", {{"sync_channels", Json::array({entry("c1", test::kFakeDirOrigin)})}}}};
  putUser(record);
  useAccount("u1");
  auto byId = resolve("0");
  EXPECT_EQ(byId->origin(), "0");
  EXPECT_EQ(byId->accountId(), "u1");
  // The own service has no entry in the record, so it is built with an empty map and not with a
  // null value.
  EXPECT_TRUE(byId->config().is_object() && byId->config().empty());
  EXPECT_EQ(targetId("0"), "0");
  // The record's origin "0" decides only when the caller names no channel.
  EXPECT_EQ(resolve()->origin(), "0");
  EXPECT_EQ(targetId(), "0");
  EXPECT_EQ(resolve("c1")->origin(), test::kFakeDirOrigin);
  EXPECT_EQ(targetId("c1"), "c1");
  // Only the two resolve() calls that ended at the own service built anything. The two targetId()
  // calls for "0" found the id without creating a channel.
  EXPECT_EQ(official.builds.size(), 2u);

  // A number 0 is not the own service; a numeric id's text form names the manifest.
  record["sync"] = {{"channel_id", 0}};
  // The sync map was replaced as a whole, so the earlier channel_origin "0" is gone and cannot
  // decide any more. The entry ids are numbers, to match the numeric channel_id.
  record["config"]["sync_channels"] = Json::array({entry(0, test::kFakeDirOrigin), entry(5, test::kFakeDirOrigin)});
  putUser(record);
  EXPECT_EQ(resolve()->origin(), test::kFakeDirOrigin);
  EXPECT_EQ(targetId(), "0");  // the text form of the number, not the own service
  record["sync"] = {{"channel_id", 5}};
  putUser(record);
  EXPECT_EQ(targetId(), "5");
  // The caller's "5" is a text and matches no numeric id.
  EXPECT_EQ(appErrorOf([&] { resolve("5"); }).code(), "sync_channel_config_notFound");
}

TEST_F(ChannelResolutionTest, ResolutionFailures) {
  // No account row for the current account.
  useAccount("nobody");
  EXPECT_EQ(appErrorOf([&] { resolve(); }).code(), "user_notFound");
  EXPECT_EQ(appErrorOf([&] { targetId(); }).code(), "user_notFound");

  // No "sync" map and no id from the caller.
  addAccount("u1", "abcdefghijklmnop", Json::array(), std::nullopt);
  // The channel list is empty as well, yet the missing choice is what gets reported, so it is
  // checked before the list is searched. addAccount also makes "u1" the current account; otherwise
  // this would still end in "user_notFound".
  EXPECT_EQ(appErrorOf([&] { resolve(); }).code(), "sync_channel_notConfigured");
  EXPECT_EQ(appErrorOf([&] { targetId(); }).code(), "sync_channel_notConfigured");

  // No entry with the id: no data.
  AppException none = appErrorOf([&] { resolve("c9"); });
  EXPECT_EQ(none.code(), "sync_channel_config_notFound");
  // The code is the same as for the reading failures below, so the absent data is what marks a
  // plain "no such entry".
  EXPECT_FALSE(none.data().has_value());

  // Reading failures carry channelId and cause.
  putUser({{"account_id", "u1"}, {"ctime", "t"}, {"utime", "t"}, {"sync", {{"channel_id", "c1"}}}});
  AppException noConfig = appErrorOf([&] { resolve(); });
  EXPECT_EQ(noConfig.code(), "sync_channel_config_notFound");
  EXPECT_EQ(keysOf(*noConfig.data()), (std::vector<std::string>{"channelId", "cause"}));
  // "channelId" reports what the caller passed and not what the record holds: it is null here
  // although the record names "c1", and it is "c1" in the loop below, where the id is passed in.
  EXPECT_TRUE((*noConfig.data())["channelId"].is_null());

  // An entry whose origin is not a text, a configuration that is not a map, a secret that is not a text.
  const Json bad[] = {
      Json{{"id", "c1"}, {"origin", 6}, {"config", Json::object()}},
      Json{{"id", "c1"}, {"origin", test::kFakeDirOrigin}, {"config", "x"}},
  };
  for (const auto& e : bad) {
    addAccount("u1", "abcdefghijklmnop", Json::array({e}));
    AppException err = appErrorOf([&] { resolve("c1"); });
    EXPECT_EQ(err.code(), "sync_channel_config_notFound") << e.dump();
    EXPECT_EQ((*err.data())["channelId"], "c1");
  }
  // The entry itself is valid, so only the numeric secret can be the reason for the failure.
  putUser({{"account_id", "u1"}, {"ctime", "t"}, {"utime", "t"}, {"info", {{"secret", 7}}},
           {"sync", {{"channel_id", "c1"}}},
           {"config", {{"sync_channels", Json::array({entry("c1", test::kFakeDirOrigin)})}}}});
  EXPECT_EQ(appErrorOf([&] { resolve(); }).code(), "sync_channel_config_notFound");
}

TEST_F(ChannelResolutionTest, ConfigurationTextsAreDecryptedWithTheAccountSecret) {
  const std::string secret = "abcdefghijklmnop";
  Json stored = Json::object();
  // Only this value is encrypted. The others show what has to pass through decoding untouched.
  stored["accessKeyId"] = encrypt("AKIDPLAIN", secret);
  stored["forcePathStyle"] = true;
  stored["endpoint"] = "not base64 at all";
  stored["port"] = 9000;
  addAccount("u1", secret, Json::array({entry("c1", test::kFakeDirOrigin, stored)}));
  Json config = resolve()->config();
  // A text that cannot be decrypted is kept as it is, and values that are not texts are not
  // touched. Comparing the whole dump also fixes the key order and the types, so 9000 stays a
  // number.
  EXPECT_EQ(config.dump(), R"({"accessKeyId":"AKIDPLAIN","forcePathStyle":true,"endpoint":"not base64 at all","port":9000})");
  EXPECT_EQ(decodeSyncConfig(Json::object(), secret), Json::object());
  // Called directly, the decoder throws a standard exception for anything but a map. Within a
  // resolve, such a configuration is reported as "sync_channel_config_notFound".
  EXPECT_THROW(decodeSyncConfig(Json::array(), secret), std::invalid_argument);
}

TEST_F(ChannelResolutionTest, PingOfAConfigurationUnderTest) {
  addFakeAccount("u1");
  // Returns a callable that starts a fresh ping, so the same helper serves both test::run and
  // appErrorOf. The origin is captured by value because the outer call has ended by the time the
  // coroutine runs.
  auto ping = [](std::string origin) {
    return [origin]() -> Task<bool> {
      SyncServerChannelService service;
      co_return co_await service.pingCustomChannel(Json::object(), origin);
    };
  };
  EXPECT_TRUE(test::run(ping(test::kFakeDirOrigin)));
  // The ping begins with a write below the account's own directory, so it tests write access and
  // not just a connection.
  EXPECT_EQ(store->log().front(), "updateFile vellari/DATA/u1/ping");

  store->failPath("vellari/DATA/u1/ping", [] { return test::httpStatusError(403); }, "updateFile");
  AppException failed = appErrorOf(ping(test::kFakeDirOrigin));
  EXPECT_EQ(failed.code(), "sync_origin_test_err");
  // The data holds origin and path only; the status 403 and the cause of the inner failure are not
  // passed on.
  EXPECT_EQ(failed.data()->dump(), R"({"origin":"test_dir","path":"vellari/DATA/u1/ping"})");

  // An unknown origin keeps its own code and is not reported as a failed connection test.
  EXPECT_EQ(appErrorOf(ping("nope")).code(), "sync_channel_notFound");
  useAccount("nobody");
  EXPECT_EQ(appErrorOf(ping(test::kFakeDirOrigin)).code(), "user_notFound");
}

}  // namespace
}  // namespace vellari
