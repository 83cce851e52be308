#include "utils/utils.h"

#include "support/core/fake_platform.h"
#include "support/test_env.h"
#include "utils/cipher_core.h"
#include "utils/encoding.h"
#include "utils/exception.h"
#include "utils/plain_exception.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace vellari {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

Bytes fromHex(std::string_view hex) { return hexDecode(hex).value(); }

std::string keyOf(std::string_view hex) {
  Bytes b = fromHex(hex);
  return std::string(b.begin(), b.end());
}

cipher::Block blockOf(std::string_view hex) {
  Bytes b = fromHex(hex);
  cipher::Block out{};
  std::copy(b.begin(), b.end(), out.begin());
  return out;
}

Bytes pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 131 + 7);
  return b;
}

class CipherTest : public test::AppTest {
 protected:
  std::vector<platform::CrashEvent> events() { return test::fakePlatform().crashReporter->events(); }
  // Every captured event must be free of the secret.
  void expectReportedWithout(const std::string& secret, std::size_t count = 1) {
    auto ev = events();
    ASSERT_EQ(ev.size(), count);
    for (const auto& e : ev) {
      EXPECT_EQ(e.level, "error");
      if (!secret.empty()) {
        EXPECT_THAT(e.message, Not(HasSubstr(secret)));
        EXPECT_THAT(e.stackTrace, Not(HasSubstr(secret)));
      }
    }
  }
  const std::string secret = "0123456789abcdef";
};

TEST(GenStrIdTest, SixteenCharactersCoveringTheWholeAlphabet) {
  const std::regex shape("^[A-Za-z0-9]{16}$");
  std::set<std::string> ids;
  std::set<char> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string id = genStrID();
    ASSERT_TRUE(std::regex_match(id, shape)) << id;
    ids.insert(id);
    seen.insert(id.begin(), id.end());
  }
  EXPECT_EQ(ids.size(), 1000u);
  EXPECT_EQ(seen.size(), 62u);  // 16000 draws miss a character only by a ~1e-110 chance
}

TEST(GenUuidTest, VersionFourInStandardForm) {
  const std::regex shape("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> ids;
  for (int i = 0; i < 200; ++i) {
    std::string id = genUUID();
    ASSERT_TRUE(std::regex_match(id, shape)) << id;
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 200u);
}

// NIST SP 800-38A, F.5.1, F.5.3 and F.5.5 (CTR-AES128/192/256.Encrypt).
TEST(AesCtrTest, MatchesNistVectors) {
  const std::string plain =
      "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
      "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";
  const auto counter = blockOf("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
  struct Case {
    const char* key;
    const char* cipherText;
  } cases[] = {
      {"2b7e151628aed2a6abf7158809cf4f3c",
       "874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff"
       "5ae4df3edbd5d35e5b4f09020db03eab1e031dda2fbe03d1792170a0f3009cee"},
      {"8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b",
       "1abc932417521ca24f2b0459fe7e6e0b090339ec0aa6faefd5ccc2c6f4ce8e94"
       "1e36b26bd1ebc670d1bd1d665620abf74f78a7f6d29809585a97daec58c6b050"},
      {"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
       "601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e990cacaf5c5"
       "2b0930daa23de94ce87017ba2d84988ddfc9c58db67aada613c2dd08457941a6"},
  };
  for (const auto& c : cases) {
    Bytes data = fromHex(plain);
    cipher::aesCtrInPlace(data.data(), data.size(), keyOf(c.key), counter);
    EXPECT_EQ(data, fromHex(c.cipherText)) << c.key;
    // Decryption is the same operation; a split call continues the stream.
    cipher::aesCtrInPlace(data.data(), 16, keyOf(c.key), counter);
    cipher::aesCtrInPlace(data.data() + 16, 48, keyOf(c.key), blockOf("f0f1f2f3f4f5f6f7f8f9fafbfcfdff00"));
    EXPECT_EQ(data, fromHex(plain)) << c.key;
  }
}

TEST(AesCtrTest, CounterIsOneBigEndianIntegerOfSixteenBytes) {
  const std::string key = "0123456789abcdef";
  // The carry must cross from the low eight bytes into the high eight.
  Bytes two(32, 0);
  cipher::aesCtrInPlace(two.data(), two.size(), key, blockOf("0000000000000000ffffffffffffffff"));
  Bytes next(16, 0);
  cipher::aesCtrInPlace(next.data(), next.size(), key, blockOf("00000000000000010000000000000000"));
  EXPECT_EQ(Bytes(two.begin() + 16, two.end()), next);

  EXPECT_EQ(cipher::counterAt(0), cipher::kZeroCounter);
  EXPECT_EQ(cipher::counterAt(0x0102030405060708), blockOf("00000000000000000102030405060708"));
}

TEST(AesCtrTest, RefusesKeysOfOtherLengths) {
  Bytes data(16, 0);
  for (std::string key : {std::string(), std::string(15, 'k'), std::string(17, 'k'), std::string(33, 'k')}) {
    EXPECT_THROW(cipher::aesCtrInPlace(data.data(), data.size(), key, cipher::kZeroCounter),
                 std::invalid_argument)
        << key.size();
  }
}

// Made with: openssl enc -aes-<bits>-ctr -K <hex of secret> -iv 00..00 -nopad
// over the PKCS#7-padded UTF-8 text, then openssl base64 -A.
struct TextVector {
  const char* secret;
  const char* plain;
  const char* cipherText;
};
const TextVector kTextVectors[] = {
    {"0123456789abcdef", "", "G4sFyltUsOUFDd/U0A8lxQ=="},
    {"0123456789abcdef", "hello", "Y/55tiRPq/4eFsTPyxQ+3g=="},
    {"0123456789abcdef", "sixteen bytes!!!", "ePJtri4hztV3ZLuhsz4U9BGgXCgKdvT5VYDCT6AjSvw="},
    {"0123456789abcdef", "岚笺 notes, 同步完成", "7imPPef+gJt6aaq37D/QRY1W4Z3/yGgPzQDUWbY1XOo="},
    {"0123456789abcdef01234567", "hello world", "CHmUVe0IzhlDlry01QDiAA=="},
    {"0123456789abcdef0123456789abcdef", "The quick brown fox jumps over the lazy dog",
     "KdXtB17HMFQCClnzbzAvVWKEejn/MpHbqShyXU8fVuamFoFtc3kmeItC5o0dnFVX"},
    {"密钥ab密钥cd", "x", "8uAxKmGoAuoiAX/z3iSaaw=="},
};

TEST_F(CipherTest, EncryptMatchesOpensslCommandLine) {
  for (const auto& v : kTextVectors) {
    EXPECT_EQ(encrypt(v.plain, v.secret), v.cipherText) << v.plain;
    EXPECT_EQ(decrypt(v.cipherText, v.secret), v.plain) << v.plain;
  }
  EXPECT_TRUE(events().empty());
}

TEST_F(CipherTest, RoundTripsAroundTheBlockSize) {
  // 15, 16 and 17 UTF-8 bytes, with multi-byte characters in two of them.
  for (std::string plain : {std::string(), std::string("abcdefghijklmno"), std::string("同步完成abcd"),
                            std::string("同步完成abcde")}) {
    std::string c = encrypt(plain, secret);
    EXPECT_EQ(decrypt(c, secret), plain);
  }
  EXPECT_EQ(std::string("同步完成abcd").size(), 16u);
  // A whole block of text gets a whole block of padding: 32 bytes, 44 Base64 characters.
  EXPECT_EQ(encrypt("同步完成abcd", secret).size(), 44u);
}

TEST_F(CipherTest, DecryptGivesBackWhatIsNotItsCipherText) {
  struct Case {
    std::string input;
    bool reported;  // strict Base64 that fails to decrypt is reported
  } cases[] = {
      {"abc", false},              // length not a multiple of 4
      {"   ", false},              // blanks only
      {"", false},                 //
      {"hello world", false},      // a value stored in plain text
      {"abc=def=", false},         // "=" inside
      {"abcd", true},              // Base64 of 3 bytes: not whole blocks
      {"AAAAAAAAAAAAAAAAAAAAAA==", true},  // 16 bytes whose padding does not check
  };
  std::size_t expectedEvents = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(decrypt(c.input, secret), c.input) << c.input;
    if (c.reported) ++expectedEvents;
    EXPECT_EQ(events().size(), expectedEvents) << c.input;
  }
  expectReportedWithout(secret, expectedEvents);
}

TEST_F(CipherTest, DecryptTrimsButReturnsTheInputUntrimmedOnFailure) {
  std::string c = encrypt("hello", secret);
  EXPECT_EQ(decrypt("  \n" + c + "\t ", secret), "hello");
  // U+00A0 and U+FEFF count as white space too.
  EXPECT_EQ(decrypt("\xC2\xA0" + c + "\xEF\xBB\xBF", secret), "hello");
  // The wrong key: the text comes back exactly as given, blanks and all.
  EXPECT_EQ(decrypt(" " + c + " ", "fedcba9876543210"), " " + c + " ");
  expectReportedWithout("fedcba9876543210");
}

TEST_F(CipherTest, DecryptRefusesPlainTextThatIsNotUtf8) {
  Bytes notUtf8 = {0xE5, 0xB2, 0x20, 0xC0, 0xAF};  // truncated sequence, overlong "/"
  std::string c = encrypt(std::string(notUtf8.begin(), notUtf8.end()), secret);
  EXPECT_EQ(decrypt(c, secret), c);
  expectReportedWithout(secret);
}

TEST_F(CipherTest, EncryptFailsLoudlyOnABadSecret) {
  for (std::string bad : {std::string(), std::string("short-secret"), std::string("0123456789abcdefX")}) {
    EXPECT_THROW(encrypt("top secret text", bad), std::invalid_argument) << bad;
  }
  expectReportedWithout("short-secret", 3);
  for (const auto& e : events()) EXPECT_THAT(e.message, Not(HasSubstr("top secret text")));
}

// ---- byte ciphers ----

constexpr std::size_t kLimit = 524288;

TEST_F(CipherTest, SmallInputsGetTheFullCipher) {
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{16}, kLimit - 1, kLimit}) {
    Bytes plain = pattern(n);
    Bytes sealed = fasterEncryptBytes(plain, secret);
    EXPECT_EQ(sealed.size(), (n / 16 + 1) * 16) << n;
    EXPECT_EQ(sealed, cipher::fullEncrypt(plain.data(), plain.size(), secret)) << n;
    EXPECT_EQ(fasterDecryptBytes(sealed, secret), plain) << n;
    EXPECT_EQ(decryptBytes(sealed, secret), plain) << n;
  }
  EXPECT_TRUE(events().empty());
}

// A plaintext of exactly 512 KiB seals to 512 KiB + 16 bytes, which is above
// the limit; it must still read back through the full cipher.
TEST_F(CipherTest, PlaintextOfExactlyTheLimitReadsBackIntact) {
  Bytes plain = pattern(kLimit);
  Bytes sealed = fasterEncryptBytes(plain, secret);
  ASSERT_EQ(sealed.size(), kLimit + 16);
  EXPECT_EQ(fasterDecryptBytes(sealed, secret), plain);
  for (std::string key : {std::string("0123456789abcdef01234567"),
                          std::string("0123456789abcdef0123456789abcdef")}) {
    EXPECT_EQ(fasterDecryptBytes(fasterEncryptBytes(plain, key), key), plain) << key.size();
  }
  // An input of that size that was masked (a plaintext of 512 KiB + 16 bytes)
  // still takes the masking path, with keys of AES length or not.
  for (std::string key : {secret, std::string("abc")}) {
    Bytes large = pattern(kLimit + 16);
    Bytes masked = fasterEncryptBytes(large, key);
    EXPECT_EQ(masked.size(), large.size());
    EXPECT_EQ(fasterDecryptBytes(masked, key), large) << key;
  }
  EXPECT_TRUE(events().empty());
}

TEST_F(CipherTest, LargeInputsAreMaskedOnlyAtTheirEnds) {
  for (std::size_t n : {kLimit + 1, kLimit + 1000, std::size_t{3} * 1024 * 1024 + 5}) {
    Bytes plain = pattern(n);
    Bytes masked = fasterEncryptBytes(plain, secret);
    ASSERT_EQ(masked.size(), n);
    for (std::size_t i = 0; i < 1024; ++i) {
      ASSERT_NE(masked[i], plain[i]) << i;  // ASCII key bytes never cancel the masks
      ASSERT_NE(masked[n - 1 - i], plain[n - 1 - i]) << i;
    }
    EXPECT_TRUE(std::equal(plain.begin() + 1024, plain.end() - 1024, masked.begin() + 1024));
    EXPECT_EQ(fasterDecryptBytes(masked, secret), plain) << n;
    // A buffer handed over is masked in place.
    Bytes own = plain;
    const std::uint8_t* where = own.data();
    Bytes sealed = fasterEncryptBytes(std::move(own), secret);
    EXPECT_EQ(sealed.data(), where);
    EXPECT_EQ(sealed, masked);
    Bytes opened = fasterDecryptBytes(std::move(sealed), secret);
    EXPECT_EQ(opened.data(), where);
    EXPECT_EQ(opened, plain);
  }
  EXPECT_TRUE(events().empty());
}

// Golden vector: these bytes are what every installation writes for the same
// input and secret. A change here makes existing files unreadable.
TEST_F(CipherTest, MaskBytesArePinned) {
  const std::size_t n = kLimit + 1;
  Bytes zeros(n, 0);
  Bytes masked = fasterEncryptBytes(zeros, secret);
  EXPECT_EQ(Bytes(masked.begin(), masked.begin() + 16), fromHex("95949796919093929d9cc4c7c6c1c0c3"));
  EXPECT_EQ(masked[1023], 0xc3);
  EXPECT_EQ(masked[1024], 0x00);
  EXPECT_EQ(masked[n - 1025], 0x00);
  // The tail counts key positions from the start of the whole input.
  EXPECT_EQ(Bytes(masked.end() - 1024, masked.end() - 1008), fromHex("f2f1f0f7f6f5f4fbfaa2a1a0a7a6a5f3"));
  EXPECT_EQ(masked[n - 1], 0xf3);
}

TEST_F(CipherTest, ByteCipherFailuresAreReportedAndRaised) {
  // No key bytes to mask with, no AES key.
  EXPECT_THROW(fasterEncryptBytes(pattern(kLimit + 1), ""), std::invalid_argument);
  EXPECT_THROW(fasterEncryptBytes(pattern(10), "bad key"), std::invalid_argument);
  EXPECT_THROW(fasterDecryptBytes(pattern(kLimit + 1), ""), std::invalid_argument);
  // Not whole blocks; wrong key (the padding does not check).
  EXPECT_THROW(fasterDecryptBytes(pattern(17), secret), std::runtime_error);
  Bytes sealed = fasterEncryptBytes(pattern(100), secret);
  EXPECT_THROW(fasterDecryptBytes(sealed, "fedcba9876543210"), std::runtime_error);
  expectReportedWithout(secret, 5);
}

TEST_F(CipherTest, DecryptBytesGivesBackWhatItCannotDecrypt) {
  Bytes big = pattern(kLimit * 2);
  Bytes sealed = cipher::fullEncrypt(big.data(), big.size(), secret);
  EXPECT_EQ(decryptBytes(sealed, secret), big);  // any length
  for (const Bytes& bad : {Bytes{}, pattern(33), sealed}) {
    EXPECT_EQ(decryptBytes(bad, "fedcba9876543210"), bad);
  }
  EXPECT_EQ(decryptBytes(sealed, "nope"), sealed);
  expectReportedWithout("fedcba9876543210", 4);
}

// ---- openUrlByLaunch ----

class RecordingUrlOpener : public platform::UrlOpener {
 public:
  void open(const std::string& url, platform::Completion<bool> done) override {
    urls.push_back(url);
    if (fail) {
      done(std::make_exception_ptr(platform::PlatformError("ERR", "no handler")), false);
    } else {
      done(nullptr, result);
    }
  }
  std::vector<std::string> urls;
  bool result = true;
  bool fail = false;
};

class OpenUrlTest : public test::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    opener = std::make_shared<RecordingUrlOpener>();
    platform::current().urlOpener = opener;
  }
  void open(const std::string& url) {
    test::run([url]() -> Task<void> { co_await openUrlByLaunch(url); });
  }
  std::shared_ptr<RecordingUrlOpener> opener;
};

TEST_F(OpenUrlTest, HandsTheAddressToTheSystem) {
  open("https://example.com/a?b=1#c");
  open("mailto:someone@example.com");
  // Characters that cannot stand in an address are sent percent-encoded.
  open("https://example.com/a b?q=笺&p=100%");
  EXPECT_THAT(opener->urls, ::testing::ElementsAre("https://example.com/a?b=1#c", "mailto:someone@example.com",
                                                   "https://example.com/a%20b?q=%E7%AC%BA&p=100%25"));
}

TEST_F(OpenUrlTest, FailuresAreRaised) {
  opener->result = false;
  try {
    open("https://example.com/x");
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    // As the page receives it.
    EXPECT_STREQ(e.what(), "Exception: Could not launch https://example.com/x");
  }
  opener->fail = true;
  EXPECT_THROW(open("https://example.com/x"), platform::PlatformError);
  EXPECT_THROW(open("http://[::1"), std::invalid_argument);
  EXPECT_EQ(opener->urls.size(), 2u);
  platform::current().urlOpener.reset();
  EXPECT_THROW(open("https://example.com/x"), AppException);
}

TEST_F(OpenUrlTest, OnlyWebAndMailAddressesReachTheSystem) {
  struct Case {
    std::string url;
    std::string error;
  };
  const std::vector<Case> refused = {
      {"file:///etc/passwd", "Exception: unsupported url scheme: file"},
      {"FILE:///home/me/.ssh/id_rsa", "Exception: unsupported url scheme: file"},
      {"javascript:alert(1)", "Exception: unsupported url scheme: javascript"},
      {"ssh://attacker.example", "Exception: unsupported url scheme: ssh"},
      {"vellari://callback?code=x", "Exception: unsupported url scheme: vellari"},
      {"smb://share/x", "Exception: unsupported url scheme: smb"},
      {"/relative/path", "Exception: unsupported url scheme: none"},
  };
  for (const auto& c : refused) {
    try {
      open(c.url);
      ADD_FAILURE() << c.url << " was opened";
    } catch (const PlainException& e) {
      EXPECT_EQ(std::string(e.what()), c.error) << c.url;
    }
  }
  EXPECT_TRUE(opener->urls.empty());
  // The three allowed schemes, in any case.
  open("HTTPS://example.com/");
  open("http://127.0.0.1:8080/a");
  open("MailTo:someone@example.com");
  EXPECT_EQ(opener->urls.size(), 3u);
}

}  // namespace
}  // namespace vellari
