/*
 * Checks the hash and HMAC functions against published vectors, then the incremental Hasher
 * against a known digest and the one-shot result. Results are compared as lower-case hex, except
 * in the last check, which compares the bytes directly.
 */
#include "utils/digest.h"

#include "utils/encoding.h"

#include <gtest/gtest.h>

namespace vellari {
namespace {

using digest::Algorithm;

std::string hexOf(const Bytes& b) { return hexEncode(b); }

TEST(Digest, KnownHashes) {
  struct Case {
    Algorithm algorithm;
    const char* input;
    const char* hex;
  } cases[] = {
      {Algorithm::md5, "", "d41d8cd98f00b204e9800998ecf8427e"},
      {Algorithm::md5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
      {Algorithm::sha1, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {Algorithm::sha1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {Algorithm::sha256, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {Algorithm::sha256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.hex));
    EXPECT_EQ(hexOf(digest::hash(c.algorithm, c.input)), c.hex);
  }
  EXPECT_EQ(hexOf(digest::md5("abc")), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(hexOf(digest::sha1("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
  // Takes the same three bytes as Bytes instead of text, so both kinds of input must agree.
  EXPECT_EQ(hexOf(digest::sha256(Bytes{'a', 'b', 'c'})),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// RFC 4231 (HMAC-SHA256) and RFC 2202 (HMAC-SHA1).
TEST(Digest, KnownHmacs) {
  const Bytes key20(20, 0x0B);
  // 131 bytes exceeds the 64-byte block of SHA-256, so HMAC must hash the key before using it. The
  // 20-byte key is shorter than a block and is padded with zeros instead.
  const Bytes key131(131, 0xAA);
  struct Case {
    const char* name;
    Algorithm algorithm;
    Bytes key;
    std::string data;
    const char* hex;
  } cases[] = {
      {"4231 case 1", Algorithm::sha256, key20, "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"4231 case 2", Algorithm::sha256, Bytes{'J', 'e', 'f', 'e'}, "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"4231 case 6 (key longer than a block)", Algorithm::sha256, key131,
       "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"2202 case 1", Algorithm::sha1, key20, "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
      {"2202 case 2", Algorithm::sha1, Bytes{'J', 'e', 'f', 'e'}, "what do ya want for nothing?",
       "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {"empty key and data, SHA-256", Algorithm::sha256, Bytes{}, "",
       "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
      {"empty key and data, SHA-1", Algorithm::sha1, Bytes{}, "", "fbdb1d1b18aa6c08324b7d64b71fb76370690e1d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hexOf(digest::hmac(c.algorithm, c.key, c.data)), c.hex);
    // The named shortcuts must match the general hmac; each applies only to the vectors of its own
    // algorithm.
    if (c.algorithm == Algorithm::sha256) EXPECT_EQ(hexOf(digest::hmacSha256(c.key, c.data)), c.hex);
    if (c.algorithm == Algorithm::sha1) EXPECT_EQ(hexOf(digest::hmacSha1(c.key, c.data)), c.hex);
  }
}

TEST(Digest, HasherFedInPiecesMatchesOneShot) {
  // FIPS 180: SHA-1 of a million "a".
  digest::Hasher h(Algorithm::sha1);
  // 1000 updates of 1000 bytes make the million. As 1000 is 15 blocks of 64 and 40 bytes over, the
  // hasher has to carry a partial block from one update to the next.
  const std::string chunk(1000, 'a');
  for (int i = 0; i < 1000; ++i) h.update(chunk);
  EXPECT_EQ(hexOf(h.finish()), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");

  digest::Hasher s(Algorithm::sha256);
  s.update("a");
  // An empty piece must leave the state unchanged, so the three updates together equal "abc".
  s.update("");
  s.update("bc");
  EXPECT_EQ(s.finish(), digest::sha256("abc"));
}

}  // namespace
}  // namespace vellari
