/*
 * Pins the text encodings: Base64 in its standard and URL-safe alphabets, hex, and
 * percent-encoding. Decoders are expected to give nullopt for malformed text, which keeps it
 * distinct from a valid empty result.
 */
#include "utils/encoding.h"

#include "support/test_env.h"

#include <gtest/gtest.h>

namespace vellari {
namespace {

using test::bytesOf;

// The test vectors of RFC 4648, section 10.
TEST(Base64, EncodesAndDecodesTheStandardVectors) {
  // Lengths 0 to 6 cover each remainder modulo 3, and so no padding, one "=" and two.
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : vectors) {
    SCOPED_TRACE(plain);
    EXPECT_EQ(base64Encode(plain), encoded);
    EXPECT_EQ(base64Decode(encoded), bytesOf(plain));
    std::string unpadded(encoded);
    while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
    EXPECT_EQ(base64UrlEncode(plain), unpadded);
    EXPECT_EQ(base64UrlEncode(plain, true), encoded);
    EXPECT_EQ(base64UrlDecode(unpadded), bytesOf(plain));
    EXPECT_EQ(base64UrlDecode(encoded), bytesOf(plain));
  }
}

TEST(Base64, TheTwoAlphabetsDifferInTwoSymbols) {
  // These 24 bits split into the 6-bit values 62, 62, 63 and 63, exactly the two symbols on which
  // the alphabets differ.
  const Bytes b = {0xFB, 0xEF, 0xFF};
  EXPECT_EQ(base64Encode(b), "++//");
  EXPECT_EQ(base64UrlEncode(b), "--__");
  EXPECT_EQ(base64Decode("++//"), b);
  EXPECT_EQ(base64UrlDecode("--__"), b);
  EXPECT_EQ(base64Decode("--__"), std::nullopt);
  EXPECT_EQ(base64UrlDecode("++//"), std::nullopt);
}

TEST(Base64, RefusesWhatIsNotStrictlyEncoded) {
  const char* bad[] = {"Zg", "Zg=", "Z===", "====", "Zm9v\n", " Zm9v", "Zm 9v", "Zm9=v", "Zm9v====",
                       "Zm8*"};
  for (const char* t : bad) {
    SCOPED_TRACE(t);
    EXPECT_EQ(base64Decode(t), std::nullopt);
    EXPECT_FALSE(isStrictBase64(t));
  }
  // The empty text is not strict Base64, although base64Decode turns it into empty bytes.
  EXPECT_FALSE(isStrictBase64(""));
  EXPECT_TRUE(isStrictBase64("Zg=="));
  // URL-safe: padding is optional, but when present it must be complete.
  EXPECT_EQ(base64UrlDecode("Zg="), std::nullopt);
  // One symbol carries 6 bits, too few for a byte.
  EXPECT_EQ(base64UrlDecode("Z"), std::nullopt);
}

TEST(Hex, EncodesBothCasesAndDecodesEither) {
  EXPECT_EQ(hexEncode("foobar"), "666f6f626172");
  EXPECT_EQ(hexEncode("foobar", true), "666F6F626172");
  EXPECT_EQ(hexEncode(Bytes{0x00, 0x0F, 0xF0, 0xFF}), "000ff0ff");
  EXPECT_EQ(hexDecode("666F6f626172"), bytesOf("foobar"));
  EXPECT_EQ(hexDecode(""), Bytes{});
  // An odd number of digits leaves half a byte.
  EXPECT_EQ(hexDecode("abc"), std::nullopt);
  EXPECT_EQ(hexDecode("0g"), std::nullopt);
}

TEST(PercentEncode, KeepsUnreservedAndTheAskedCharacters) {
  EXPECT_EQ(percentEncode("a b+c/\xC3\xA9~-._"), "a%20b%2Bc%2F%C3%A9~-._");
  EXPECT_EQ(percentEncode("a b", {}, true), "a+b");
  EXPECT_EQ(percentEncode("dir/a b.txt", "/"), "dir/a%20b.txt");
  // A NUL is encoded even when the caller asks to keep it.
  EXPECT_EQ(percentEncode(std::string_view("\0", 1), std::string_view("\0", 1)), "%00");
}

}  // namespace
}  // namespace vellari
