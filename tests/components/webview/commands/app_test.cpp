/*
 * Sends encrypt and decrypt calls through execAppActions and checks the error and data of the
 * replies. A test adds accounts to the database, makes one of them current and then calls; the
 * secret is that of the account current at the time of the call. Cipher texts are also opened with
 * decrypt and an explicit secret, so a wrong key cannot hide behind a matching round trip.
 */
#include "components/webview/commands/app.h"

#include "commands_test_support.h"
#include "services/database/user.h"
#include "utils/utils.h"

#include <gtest/gtest.h>

namespace vellari {
namespace {

class AppCommandsTest : public test::CommandsDbTest {
 protected:
  // Hides the base helper of the same name, which therefore has to be called by its qualified
  // name.
  static Json call(Json map) { return CommandsDbTest::call(&execAppActions, std::move(map)); }
  static void addAccount(const std::string& id, Json info) {
    Json user = {{"account_id", id}, {"ctime", "1700000000000"}, {"utime", "1700000000000"}, {"info", std::move(info)}};
    test::run([user]() { return insertUserDB(user); });
  }
  static std::string secret() {
    return test::run([]() { return queryUserSecretDB(); });
  }
};

TEST_F(AppCommandsTest, EncryptAndDecryptUseTheCurrentAccountsSecret) {
  addAccount("u1", {{"secret", "0123456789abcdef"}});
  addAccount("u2", {{"secret", "fedcba9876543210"}});
  useAccount("u1");
  // Empty, shorter than one block, exactly one, and more than one UTF-8 block.
  for (std::string plain : {"", "bucket-1", "0123456789abcdef", "pässwörd with ümlauts"}) {
    Json sealed = call({{"action", "encrypt"}, {"content", plain}});
    // Stops here on an error, because data would then be null and get<std::string>() would throw.
    ASSERT_TRUE(sealed["error"].is_null()) << sealed;
    std::string cipher = sealed["data"].get<std::string>();
    // Holds for the empty text too: its cipher text is not empty.
    EXPECT_NE(cipher, plain);
    // What channel resolution reads back with the account's secret.
    EXPECT_EQ(decrypt(cipher, "0123456789abcdef"), plain);
    EXPECT_EQ(call({{"action", "decrypt"}, {"content", cipher}}), (Json{{"error", nullptr}, {"data", plain}}));
  }
  std::string cipher = call({{"action", "encrypt"}, {"content", "key-of-u1"}})["data"].get<std::string>();
  useAccount("u2");
  // Another account's secret does not open it: the text comes back as given.
  EXPECT_NE(call({{"action", "decrypt"}, {"content", cipher}})["data"], "key-of-u1");
  // The secret is looked up again after the switch; one kept from u1 would fail here.
  EXPECT_EQ(decrypt(call({{"action", "encrypt"}, {"content", "x"}})["data"].get<std::string>(), "fedcba9876543210"),
            "x");
}

TEST_F(AppCommandsTest, TheLocalAccountHasASecretToo) {
  // The built-in account's row is made with the database.
  Json sealed = call({{"action", "encrypt"}, {"content", "endpoint"}});
  ASSERT_TRUE(sealed["error"].is_null()) << sealed;
  EXPECT_EQ(decrypt(sealed["data"].get<std::string>(), secret()), "endpoint");
}

// Unreadable input is no error for decrypt. It comes back unchanged, and the three blanks are not
// even trimmed.
TEST_F(AppCommandsTest, DecryptGivesBackWhatIsNoCipherText) {
  for (std::string text : {"abc", "   ", "not base64!", "https://dav.example/remote.php"}) {
    EXPECT_EQ(call({{"action", "decrypt"}, {"content", text}}), (Json{{"error", nullptr}, {"data", text}})) << text;
  }
}

TEST_F(AppCommandsTest, ContentMustBeAText) {
  struct Case {
    Json call;
    std::string error;
  };
  // A missing key and an explicit null give the same message, and numbers or maps are not turned
  // into text.
  const std::vector<Case> cases = {
      {{{"action", "encrypt"}}, "Invalid argument \"content\": expected text, got nothing"},
      {{{"action", "encrypt"}, {"content", 5}}, "Invalid argument \"content\": expected text, got integer"},
      {{{"action", "decrypt"}, {"content", {{"a", 1}}}}, "Invalid argument \"content\": expected text, got map"},
      {{{"action", "decrypt"}, {"content", nullptr}}, "Invalid argument \"content\": expected text, got nothing"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call(c.call), (Json{{"error", c.error}, {"data", nullptr}})) << c.call.dump();
  }
  // Each rejected call logs one error, so four cases give four.
  EXPECT_EQ(loggedErrors(), cases.size());
}

// Covers a secret of three characters, an account without a secret and an account id that has no
// row.
TEST_F(AppCommandsTest, WithoutAUsableSecretNothingIsEncrypted) {
  addAccount("short", {{"secret", "abc"}});
  addAccount("nosecret", {{"nickname", "n"}});
  for (std::string uid : {"short", "nosecret", "absent"}) {
    useAccount(uid);
    Json reply = call({{"action", "encrypt"}, {"content", "plain secret"}});
    EXPECT_TRUE(reply["data"].is_null()) << uid;
    ASSERT_TRUE(reply["error"].is_string()) << uid;
    // The plain text never stands in for the cipher text.
    EXPECT_EQ(reply["error"].get<std::string>().find("plain secret"), std::string::npos) << reply;
  }
}

// Action names are case-sensitive, and the error repeats the name as it was sent. Unlike a bad
// argument, an unknown action logs nothing.
TEST_F(AppCommandsTest, OtherActionsAreNotFound) {
  EXPECT_EQ(call({{"action", "windowManager"}, {"id", "isMaximized"}}),
            (Json{{"error", "action: windowManager, not found"}, {"data", nullptr}}));
  EXPECT_EQ(call({{"action", "ENCRYPT"}, {"content", "x"}}),
            (Json{{"error", "action: ENCRYPT, not found"}, {"data", nullptr}}));
  EXPECT_EQ(loggedErrors(), 0u);
}

}  // namespace
}  // namespace vellari
