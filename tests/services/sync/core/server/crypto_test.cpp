/*
 * Exercises the sealing and opening of synced files in two envelope forms: an authenticated one
 * for data, and a masked one for assets made of a 23-byte header and a keystream XOR. Fixed
 * expected values hold the format still, and slow definitions, such as a byte-by-byte keystream,
 * are compared with the bulk, file, upload and streaming paths. The fixture's service asks for the
 * secret through a callback, so tests steer it by assigning one member. Asset tests pass a file
 * through a temporary directory or an upload reader, then open the result again with
 * decryptAssetBytes.
 */
#include "services/sync/core/server/crypto.h"

#include "services/sync/core/server/crypto_constants.h"
#include "support/test_env.h"

#include <filesystem>
#include <fstream>

namespace vellari {
namespace {

namespace fs = std::filesystem;

// SetUp creates the tmp directory up front: tests list it afterwards to show that nothing was left
// behind, and listing a directory that does not exist throws.
class SyncCryptoTest : public test::AppTest {
 protected:
  void SetUp() override {
    test::AppTest::SetUp();
    fs::create_directories(appSupport() / "tmp");
  }
  // The callback reads `secret` when its task runs, so assigning the member switches keys for
  // later calls. `service` is constructed before `secret`, so the callback must not be run during
  // construction.
  SyncServerCryptoService service{[this]() -> Task<std::string> { co_return secret; }};
  std::string secret = "abcdefghijklmnop";

  // Runs the task and turns its failure into text whose prefix names the exception type, so a
  // format error and a cipher error with the same message still differ. Another exception type
  // passes through and fails the test.
  template <class Fn>
  std::string errorOf(Fn fn) {
    try {
      test::run(fn);
    } catch (const SyncFormatError& e) {
      return std::string("format: ") + e.what();
    } catch (const SyncCipherError& e) {
      return std::string("cipher: ") + e.what();
    }
    return "no error";
  }
};

// Takes two digits per byte: "c01a" gives C0, 1A. A last odd digit is dropped, and a pair such as
// "zz" makes stoi throw.
Bytes hex(const std::string& h) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

TEST_F(SyncCryptoTest, JsonRoundTripWithFreshNoncesAndExpectedSize) {
  auto result = test::run([&]() -> Task<std::tuple<Bytes, Bytes, Json>> {
    Bytes a = co_await service.encryptJson(Json::object());
    Bytes b = co_await service.encryptJson(Json::object());
    Json record = {{"id", "p1"}, {"n", 1.0}};
    Bytes c = co_await service.encryptJson(record);
    Json back = co_await service.decryptJson(c);
    co_return std::make_tuple(a, b, back);
  });
  auto& [a, b, back] = result;
  // Seven bytes of magic, version, algorithm and nonce length, 12 of nonce, 2 for the text {} and
  // 16 of authentication tag make 37.
  EXPECT_EQ(a.size(), 37u);
  // The same object under the same key must seal differently, since each call takes a fresh nonce.
  EXPECT_NE(a, b);
  EXPECT_EQ(std::string(a.begin(), a.begin() + 4), "VSYN");
  EXPECT_EQ(back.dump(), R"({"id":"p1","n":1.0})");
}

TEST_F(SyncCryptoTest, GoldenDataKeyAndAssetKeystreamPinTheFixedLabels) {
  auto key = SyncServerCryptoService::deriveDataKey("abcdefghijklmnop");
  EXPECT_EQ(Bytes(key.begin(), key.end()), hex("c01a64dc83497b2a98abb627fc102bb1e82ee6f290706b16d8a7b575a50383f1"));

  std::array<std::uint8_t, 12> nonce{};
  for (int i = 0; i < 12; ++i) nonce[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(SyncAssetMask::buildSeed("abcdefghijklmnop", nonce), 0x75711efcu);
  Bytes env = SyncServerCryptoService::buildAssetHeader(nonce);
  // Three table steps of sixteen bytes: the bulk masking path is pinned too.
  Bytes body = hex(
      "cb1b581adc863cbbbbf0f70f88fccd1451359abd87ff2486b897705fbe18f334b469efaf82835e73ff3a0a8fc071c3a7");
  env.insert(env.end(), body.begin(), body.end());
  Bytes plain = test::run([&]() -> Task<Bytes> { co_return co_await service.decryptAssetBytes(env); });
  // XOR with zeros leaves the keystream, so a body that opens to 48 zeros is itself the keystream
  // for seed 0x75711efc.
  EXPECT_EQ(plain, Bytes(48, 0));
}

// The keystream as written down: one xorshift32 (13, 17, 5) step per byte,
// the low byte of each state.
Bytes referenceKeystream(std::uint32_t x, std::size_t n) {
  // Seed 0x75711efc traced for one byte: the left shift by 13 gives 0x56ae9efc, the right shift by
  // 17 gives 0x56aeb5ab, and the shift by 5 turns the low byte AB into CB, the first body byte in
  // the golden test. The unsigned 32-bit state drops the bits shifted out at the top.
  Bytes out(n);
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x & 0xFF);
  }
  return out;
}

TEST_F(SyncCryptoTest, SealedAssetBodyIsThePlainTextMaskedByTheByteKeystream) {
  const std::size_t size = (1 << 20) + 37;  // many blocks, read in several pieces, and a tail
  fs::path src = appSupport() / "asset-golden";
  Bytes content(size);
  for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<std::uint8_t>(i * 131 + (i >> 9));
  std::ofstream(src, std::ios::binary).write(reinterpret_cast<const char*>(content.data()),
                                               static_cast<std::streamsize>(size));
  std::string out = test::run([&]() -> Task<std::string> {
    co_return co_await service.obfuscateAssetFileToTemporaryFile(src.string());
  });
  std::ifstream in(out, std::ios::binary);
  Bytes env((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  fs::remove_all(fs::path(out).parent_path());
  SyncAssetEnvelope parsed = SyncServerCryptoService::parseAssetEnvelope(env);
  ASSERT_EQ(parsed.bodyOffset, 23u);
  ASSERT_EQ(env.size(), size + 23);
  EXPECT_TRUE(std::equal(env.begin(), env.begin() + 23,
                         SyncServerCryptoService::buildAssetHeader(parsed.nonce).begin()));
  // The service chose the nonce, so the seed has to be built from the one parsed out of the
  // written file.
  Bytes expected = referenceKeystream(SyncAssetMask::buildSeed(secret, parsed.nonce), size);
  for (std::size_t i = 0; i < size; ++i) expected[i] ^= content[i];
  EXPECT_TRUE(std::equal(env.begin() + 23, env.end(), expected.begin(), expected.end()));
  // Opened in place over its own header, block by block and the tail.
  Bytes back = test::run([&]() -> Task<Bytes> { co_return co_await service.decryptAssetBytes(std::move(env)); });
  EXPECT_TRUE(back == content);
}

// The seed is four digest bytes in big-endian order, so 0, 0, 0, 1 gives 1. Zero needs a
// substitute because xorshift maps zero to zero, and such a keystream would leave the asset
// unmasked.
TEST_F(SyncCryptoTest, ZeroDigestPrefixUsesFallbackSeed) {
  std::uint8_t zeros[4] = {0, 0, 0, 0};
  // Written out: files masked with this seed exist on storage targets.
  EXPECT_EQ(SyncAssetMask::seedFromDigest(zeros), 0x9E3779B9u);
  std::uint8_t one[4] = {0, 0, 0, 1};
  EXPECT_EQ(SyncAssetMask::seedFromDigest(one), 1u);
}

// Envelopes made from the published layout by a separate program
// (tests/support/fixtures/sync_envelopes/make_envelopes.py, Python's
// cryptography package): the readers open them, and the writers lay out the
// same header bytes.
TEST_F(SyncCryptoTest, IndependentlyMadeEnvelopesReadAndMatchTheWrittenLayout) {
  std::ifstream in(test::sourceDir() / "tests/support/fixtures/sync_envelopes/envelopes.json");
  ASSERT_TRUE(in) << "fixture missing";
  Json cases = Json::parse(in);
  ASSERT_GE(cases.size(), 6u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dump());
    secret = c["secret"].get<std::string>();
    Bytes envelope = hex(c["envelope"]);
    Bytes plain = hex(c["plain"]);
    Bytes nonceBytes = hex(c["nonce"]);
    std::array<std::uint8_t, 12> nonce{};
    std::copy(nonceBytes.begin(), nonceBytes.end(), nonce.begin());
    if (c["kind"] == "data") {
      Bytes opened = test::run([&]() -> Task<Bytes> { co_return co_await service.decryptBytes(envelope); });
      EXPECT_EQ(opened, plain);
      Bytes asAsset = test::run([&]() -> Task<Bytes> { co_return co_await service.decryptAssetBytes(envelope); });
      EXPECT_EQ(asAsset, plain) << "a data envelope given to the asset reader";
      // The writer draws its own nonce, so nonce, ciphertext and tag differ; only the length and
      // the seven bytes before the nonce can be compared.
      Bytes written = test::run([&]() -> Task<Bytes> { co_return co_await service.encryptBytes(plain); });
      ASSERT_EQ(written.size(), envelope.size());
      EXPECT_EQ(Bytes(written.begin(), written.begin() + 7), Bytes(envelope.begin(), envelope.begin() + 7));
    } else {
      Bytes opened = test::run([&]() -> Task<Bytes> { co_return co_await service.decryptAssetBytes(envelope); });
      EXPECT_EQ(opened, plain);
      // The masked header holds nothing random beyond the nonce, so with the fixture's nonce it
      // must match in full.
      EXPECT_EQ(SyncServerCryptoService::buildAssetHeader(nonce),
                Bytes(envelope.begin(), envelope.begin() + sync_crypto::kAssetHeaderLength));
    }
  }
}

// The cases follow a good 38-byte envelope (7 fixed bytes, 12 of nonce, 3 of text, 16 of tag) from
// front to back: total length, magic, version, algorithm, nonce length, nonce present,
// authentication. Keeping 18 bytes cuts the nonce by one. Keeping 19 leaves the nonce but no tag,
// and 34 leaves 15 bytes after it, fewer than a tag, so both fail as cipher errors.
TEST_F(SyncCryptoTest, DataEnvelopeReaderErrorsInOrder) {
  Bytes good = test::run([&]() -> Task<Bytes> {
    Bytes in{1, 2, 3};
    co_return co_await service.encryptBytes(in);
  });
  auto with = [&](std::size_t i, std::uint8_t v) {
    Bytes b = good;
    b[i] = v;
    return b;
  };
  struct Case {
    Bytes input;
    std::string error;
  } cases[] = {
      {Bytes{'V', 'S', 'Y', 'N', 1, 1}, "format: sync encrypted file is too short"},
      {with(0, 'X'), "format: invalid sync encrypted file header"},
      {with(4, 2), "format: unsupported sync encrypted file version: 2"},
      {with(5, 3), "format: unsupported sync encrypted file algorithm: 3"},
      {with(6, 16), "format: unexpected sync encrypted nonce length: 16"},
      {Bytes(good.begin(), good.begin() + 18), "format: sync encrypted file nonce is truncated"},
      {Bytes(good.begin(), good.begin() + 19), "cipher: sync encrypted file failed authentication"},
      {Bytes(good.begin(), good.begin() + 34), "cipher: sync encrypted file failed authentication"},
      {with(good.size() - 1, good.back() ^ 1), "cipher: sync encrypted file failed authentication"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errorOf([&]() -> Task<void> { co_await service.decryptBytes(c.input); }), c.error);
  }
  // A file of 6 bytes handed to the asset reader goes to the data reader.
  Bytes six{'V', 'S', 'Y', 'N', 1, 2};
  EXPECT_EQ(errorOf([&]() -> Task<void> { co_await service.decryptAssetBytes(six); }),
            "format: sync encrypted file is too short");
}

TEST_F(SyncCryptoTest, WrongSecretAndNonObjectPayloadFail) {
  // A list seals without complaint; decryptJson is what insists on an object at the top, and it
  // can check that only after decryption has succeeded.
  Bytes env = test::run([&]() -> Task<Bytes> { Json list = Json::array({1});
    co_return co_await service.encryptJson(list); });
  EXPECT_EQ(errorOf([&]() -> Task<void> { co_await service.decryptJson(env); }),
            "format: unexpected sync json payload type: List");
  secret = "ponmlkjihgfedcba";  // the cached cipher must follow the new secret
  EXPECT_EQ(errorOf([&]() -> Task<void> { co_await service.decryptJson(env); }),
            "cipher: sync encrypted file failed authentication");
}

// Fields of the 23-byte header by offset: magic 0 to 3, version 4, nonce length 6, chunk size 7 to
// 10 in big-endian order, nonce 11 to 22. A file of 22 bytes, one short of the header, is refused
// as too short.
TEST_F(SyncCryptoTest, AssetEnvelopeHeaderChecks) {
  std::array<std::uint8_t, 12> nonce{};
  Bytes header = SyncServerCryptoService::buildAssetHeader(nonce);
  auto with = [&](std::size_t i, std::uint8_t v) {
    Bytes b = header;
    b[i] = v;
    return b;
  };
  struct Case {
    Bytes input;
    std::string error;
  } cases[] = {
      {Bytes(header.begin(), header.begin() + 22), "format: sync asset file is too short"},
      {with(4, 9), "format: unsupported sync asset file version: 9"},
      {with(6, 8), "format: unexpected sync asset nonce length: 8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errorOf([&]() -> Task<void> { co_await service.decryptAssetBytes(c.input); }), c.error);
  }
  Bytes zeroChunk = header;
  zeroChunk[7] = zeroChunk[8] = zeroChunk[9] = zeroChunk[10] = 0;
  EXPECT_EQ(errorOf([&]() -> Task<void> { co_await service.decryptAssetBytes(zeroChunk); }),
            "format: unexpected sync asset chunk size: 0");
  // A chunk size of 1 reads like the writer's 1 MiB: the field is format only.
  Bytes small = header;
  small[7] = small[8] = small[9] = 0;
  small[10] = 1;
  small.push_back(0x42);
  Bytes big = header;
  big.push_back(0x42);
  auto pair = test::run([&]() -> Task<std::pair<Bytes, Bytes>> {
    Bytes a = co_await service.decryptAssetBytes(small);
    Bytes b = co_await service.decryptAssetBytes(big);
    co_return std::make_pair(a, b);
  });
  // Both files carry the same nonce and the single body byte 42, so they open to the same byte if
  // the chunk size plays no part in the masking.
  EXPECT_EQ(pair.first, pair.second);
}

TEST_F(SyncCryptoTest, AssetFileStreamsThroughTemporaryFileAndRoundTrips) {
  for (std::size_t size : {std::size_t{0}, std::size_t{5}, std::size_t{3 << 20}}) {
    fs::path src = appSupport() / ("asset-" + std::to_string(size));
    Bytes content(size);
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<std::uint8_t>(i * 31 + 7);
    std::ofstream(src, std::ios::binary).write(reinterpret_cast<const char*>(content.data()),
                                                 static_cast<std::streamsize>(size));
    std::string out = test::run([&]() -> Task<std::string> {
      co_return co_await service.obfuscateAssetFileToTemporaryFile(src.string());
    });
    EXPECT_EQ(fs::path(out).filename(), src.filename());
    EXPECT_EQ(fs::path(out).parent_path().filename().string().rfind("vellari-sync-asset-", 0), 0u);
    EXPECT_EQ(fs::file_size(out), size + 23);
    std::ifstream in(out, std::ios::binary);
    Bytes env((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (size > 0) {
      EXPECT_NE(Bytes(env.begin() + 23, env.end()), content);
    }
    Bytes back = test::run([&]() -> Task<Bytes> { co_return co_await service.decryptAssetBytes(env); });
    EXPECT_EQ(back, content);
    fs::remove_all(fs::path(out).parent_path());
  }
}

// The missing source makes the write fail, and a directory made for the output must be gone by the
// time the exception arrives.
TEST_F(SyncCryptoTest, FailedAssetWriteLeavesNoTemporaryDirectory) {
  EXPECT_THROW(test::run([&]() -> Task<std::string> {
                 co_return co_await service.obfuscateAssetFileToTemporaryFile(
                     (appSupport() / "missing-file").string());
               }),
               std::runtime_error);
  for (const auto& e : fs::directory_iterator(appSupport() / "tmp")) {
    ADD_FAILURE() << "left behind: " << e.path();
  }
}

// The envelope an upload sends while it masks is, byte for byte, the file
// that masking into a temporary file writes with the same nonce: read whole,
// in pieces of several sizes (across the header's end and the bulk masker's
// 16-byte blocks and 16 KiB lanes), and from positions in any order, as a
// resent request reads it again after a seek.
TEST_F(SyncCryptoTest, MaskedUploadIsTheTemporaryFileByteForByte) {
  const std::array<std::uint8_t, 12> nonce = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  // The sizes sit on either side of the 16-byte block and the 16384-byte lane, with small
  // remainders above larger multiples.
  const std::size_t sizes[] = {0, 1, 15, 16, 17, 1000, 16383, 16384, 16385, 65536 + 7, (1u << 20) + 3, 3u << 20};
  const std::size_t pieces[] = {1, 7, 23, 1000, 16384, 65536 + 1};
  for (std::size_t size : sizes) {
    SCOPED_TRACE("size " + std::to_string(size));
    fs::path src = appSupport() / ("upload-" + std::to_string(size));
    {
      std::string content(size, '\0');
      for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>(i * 131 + i / 509);
      std::ofstream(src, std::ios::binary) << content;
    }
    std::string written = test::run([&]() -> Task<std::string> {
      std::string out = co_await service.obfuscateAssetFileToTemporaryFile(src.string(), nonce);
      co_return out;
    });
    std::string expected;
    {
      std::ifstream in(written, std::ios::binary);
      expected.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    fs::remove_all(fs::path(written).parent_path());
    ASSERT_EQ(expected.size(), size + 23);

    UploadSource source = SyncServerCryptoService::maskedAssetUpload(src.string(), secret, nonce);
    EXPECT_EQ(source.size(), size + 23);
    UploadReader reader(source);
    ASSERT_EQ(reader.size(), size + 23);
    EXPECT_EQ(reader.readExactly(0, expected.size()), expected);
    // Pieces above 1024 bytes are skipped for sizes below 1000, and pieces below 1000 for sizes
    // above 70000: one-byte reads of a 3 MiB file are left out, reads of 1000 bytes are not.
    for (std::size_t piece : pieces) {
      // Small pieces over a large file only repeat the small files' case.
      if ((piece > 1 << 10 && size < 1000) || (piece < 1000 && size > 70000)) continue;
      std::string got;
      std::string buffer(piece, '\0');
      // read returns 0 at the end of the envelope, which ends the loop; `got.size()` is the next
      // position to read.
      while (std::size_t n = reader.read(got.size(), reinterpret_cast<std::uint8_t*>(buffer.data()), piece))
        got.append(buffer.data(), n);
      ASSERT_EQ(got, expected) << "in pieces of " << piece;
    }
    // Backwards, and straddling the header's end.
    for (std::uint64_t at : {std::uint64_t{22}, std::uint64_t{size / 2}, std::uint64_t{0}, std::uint64_t{size + 10}}) {
      // A read may come back short only at the end: from size + 10 there are 13 bytes left of size
      // + 23, and from 22 at size 0 there is one.
      const std::size_t want = 4099;
      std::string buffer(want, '\0');
      const std::size_t n = reader.read(at, reinterpret_cast<std::uint8_t*>(buffer.data()), want);
      buffer.resize(n);
      EXPECT_EQ(buffer, at < expected.size() ? expected.substr(at, want) : std::string()) << "from " << at;
    }
  }
  EXPECT_TRUE(fs::is_empty(appSupport() / "tmp"));
}

TEST_F(SyncCryptoTest, MaskedUploadWritesNothingAndFailsForAMissingFile) {
  fs::path src = appSupport() / "asset";
  std::ofstream(src, std::ios::binary) << "some bytes";
  UploadSource source = test::run([&]() -> Task<UploadSource> {
    UploadSource s = co_await service.maskedAssetUpload(src.string());
    co_return s;
  });
  Bytes envelope;
  {
    UploadReader reader(source);
    std::string all = reader.readExactly(0, static_cast<std::size_t>(reader.size()));
    envelope.assign(all.begin(), all.end());
  }
  EXPECT_TRUE(fs::is_empty(appSupport() / "tmp"));
  Bytes back = test::run([&]() -> Task<Bytes> { co_return co_await service.decryptAssetBytes(envelope); });
  EXPECT_EQ(std::string(back.begin(), back.end()), "some bytes");
  // The failure is raised by awaiting the call itself: no reader is made here, so a missing file
  // is noticed before an upload could start.
  EXPECT_THROW(test::run([&]() -> Task<UploadSource> {
                 UploadSource s = co_await service.maskedAssetUpload((appSupport() / "missing-file").string());
                 co_return s;
               }),
               std::filesystem::filesystem_error);
}

TEST(SyncAssetMaskTest, MaskingIsItsOwnInverse) {
  Bytes data(1000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i);
  Bytes masked = data;
  SyncAssetMask(12345).transform(masked.data(), masked.size());
  EXPECT_NE(masked, data);
  // Byte-at-a-time and in-bulk give the same keystream.
  SyncAssetMask stepwise(12345);
  for (auto& b : masked) b ^= stepwise.nextByte();
  EXPECT_EQ(masked, data);
}

TEST(SyncAssetMaskTest, BulkMaskingMatchesTheByteStreamAtEveryChunking) {
  // The bytewise stream is the definition; bulk masking in chunks of any size
  // (across block boundaries, from any position) must give the same bytes.
  // Large chunks are masked in lanes that start from jumped-ahead states;
  // the sizes around the lanes' threshold leave remainders of every kind.
  const std::size_t total = 200003;
  for (std::uint32_t seed : {1u, 0x75711efcu, 0xffffffffu}) {
    Bytes expected(total);
    SyncAssetMask stepwise(seed);
    for (auto& b : expected) b = stepwise.nextByte();
    for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{15}, std::size_t{16},
                              std::size_t{17}, std::size_t{33}, std::size_t{4099}, std::size_t{16383},
                              std::size_t{16384}, std::size_t{3 * 16384 + 17}, std::size_t{65536 + 64 + 9},
                              total}) {
      Bytes got(total, 0);
      // One mask object serves the whole buffer, because its state must carry on from chunk to
      // chunk.
      SyncAssetMask bulk(seed);
      // With chunks of 16384 there are 12 full ones, 196608 bytes, and a last one of 3395, which
      // ends 3 bytes beyond whole 16-byte blocks.
      for (std::size_t at = 0; at < total; at += chunk) {
        bulk.transform(got.data() + at, std::min(chunk, total - at));
      }
      ASSERT_EQ(got, expected) << "seed " << seed << ", chunks of " << chunk;
    }
  }
}

TEST(SyncAssetMaskTest, UnmaskingOverAHeaderMatchesTheByteStream) {
  // The output starts a header's length before the input in one buffer.
  const std::size_t header = 23, body = 100000;
  Bytes buffer(header + body);
  for (std::size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<std::uint8_t>(i * 31);
  Bytes expected(buffer.begin() + header, buffer.end());
  SyncAssetMask stepwise(0x1234567u);
  for (auto& b : expected) b ^= stepwise.nextByte();
  // Output byte i overwrites input byte i - 23. That byte is already used when the work goes
  // strictly forward, but a masker that wrote a later stretch first would destroy up to 23 unread
  // bytes of the stretch before it.
  SyncAssetMask(0x1234567u).transform(buffer.data() + header, buffer.data(), body);
  buffer.resize(body);
  EXPECT_EQ(buffer, expected);
}

}  // namespace
// The decoder that takes a file in pieces gives what decryptAssetBytes
// gives the whole file, the same bytes or the same failure, however the file
// is cut, and after a restart midway.
TEST_F(SyncCryptoTest, AssetStreamDecoderAgreesWithTheWholeFileReader) {
  std::array<std::uint8_t, 12> nonce{9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2};
  auto masked = [&](std::size_t size) {
    Bytes out = SyncServerCryptoService::buildAssetHeader(nonce);
    Bytes body(size);
    for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<std::uint8_t>(i * 7 + i / 300);
    SyncAssetMask mask(SyncAssetMask::buildSeed(secret, nonce));
    mask.transform(body.data(), body.size());
    out.insert(out.end(), body.begin(), body.end());
    return out;
  };
  Bytes plain(70000);
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(i % 251);
  Bytes sealed = test::run([&]() -> Task<Bytes> { co_return co_await service.encryptBytes(plain); });
  // Changing the last byte breaks authentication, which can be known only when the whole file has
  // come.
  Bytes tampered = sealed;
  tampered.back() ^= 1;
  Bytes header = SyncServerCryptoService::buildAssetHeader(nonce);
  Bytes badVersion = masked(10);
  badVersion[4] = 9;
  const std::vector<std::pair<std::string, Bytes>> inputs = {
      {"masked empty", masked(0)},
      {"masked 1", masked(1)},
      {"masked 600000", masked(600000)},
      {"sealed", sealed},
      {"sealed tampered", tampered},
      {"header cut", Bytes(header.begin(), header.begin() + 22)},
      {"six bytes", Bytes{'V', 'S', 'Y', 'N', 1, 2}},
      {"nothing", Bytes{}},
      {"bad version", badVersion},
  };
  // The reference result: the opened bytes or the failure's message, in one string so that success
  // and failure compare alike.
  auto whole = [&](const Bytes& input) {
    try {
      Bytes out = test::run([&]() -> Task<Bytes> { co_return co_await service.decryptAssetBytes(input); });
      return std::string(out.begin(), out.end());
    } catch (const std::exception& e) {
      return std::string("failed: ") + e.what();
    }
  };
  // Feeds the decoder piece by piece. An error from push and one from finish land in the same
  // catch, and output already collected is dropped in favour of the message.
  auto pieces = [&](const Bytes& input, std::size_t piece, bool restartMidway) {
    std::string out;
    try {
      SyncAssetStreamDecoder::Output write = [&out](const std::uint8_t* data, std::size_t size) {
        out.append(reinterpret_cast<const char*>(data), size);
      };
      auto decoder = test::run([&]() -> Task<std::unique_ptr<SyncAssetStreamDecoder>> {
        co_return co_await service.assetStreamDecoder(write);
      });
      // Half the file is pushed and abandoned, as when a download starts again. Output may have
      // come already, so the caller has to empty its own buffer after the restart.
      if (restartMidway) {
        decoder->push(input.data(), input.size() / 2);
        decoder->restart();
        out.clear();
      }
      for (std::size_t at = 0; at < input.size(); at += piece)
        decoder->push(input.data() + at, std::min(piece, input.size() - at));
      // The count starts over with a restart: for an input of 10 bytes it must be 10, not 15.
      EXPECT_EQ(decoder->received(), input.size());
      // finish must follow the last push: only there can a file that ended too early be told from
      // one still coming.
      decoder->finish();
      return out;
    } catch (const std::exception& e) {
      return std::string("failed: ") + e.what();
    }
  };
  for (const auto& [name, input] : inputs) {
    const std::string expected = whole(input);
    // 22, 23 and 24 end the first piece just before, at and just after the end of the masked
    // header; the last size pushes the whole input at once.
    for (std::size_t piece : {std::size_t{1}, std::size_t{22}, std::size_t{23}, std::size_t{24}, std::size_t{4096},
                              std::max<std::size_t>(input.size(), 1)}) {
      for (bool restart : {false, true}) {
        SCOPED_TRACE(name + " in pieces of " + std::to_string(piece) + (restart ? " after a restart" : ""));
        EXPECT_TRUE(pieces(input, piece, restart) == expected);
      }
    }
  }
}

}  // namespace vellari
