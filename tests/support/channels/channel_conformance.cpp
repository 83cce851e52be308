/*
 * Puts a storage channel through the same behaviours whatever peer stands behind it: reads,
 * writes, deletes, directory removal, pings, refused credentials and broken connections. The test
 * parameter names the peer and builds a harness; the harness then supplies the channel for each
 * step and the secrets that must not show up in failures. Large contents come from a pattern
 * computed from the byte's offset, so a download can be checked after the local file is gone. The
 * HTTP tests additionally bend the traffic through ProviderHttpFaults and shortened time limits.
 */
#include "support/channels/channel_conformance.h"

#include "plugins/common/provider_http.h"
#include "support/loopback_http_server.h"
#include "support/channels/provider_http_faults.h"
#include "support/test_peers.h"

#include "utils/exception.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>

namespace vellari::test {

namespace fs = std::filesystem;

namespace {

// The removal test spells this prefix out, since it needs neighbours of "u1" as well; the two have
// to stay in step.
constexpr const char* kBase = "vellari/DATA/u1";

std::string key(const std::string& relative) { return std::string(kBase) + "/" + relative; }

// A byte of the pattern: every bit of the offset counts, so a chunk written
// at the wrong place never matches.
std::uint8_t patternByte(std::uint64_t i) {
  // The unsigned product wraps at 64 bits and its top byte is used: offsets 0, 1 and 2 give 0x00,
  // 0x9E and 0x3C. The second term changes with every MiB, so at offset 1 << 20 the top byte 0x9B
  // becomes 0x9A.
  std::uint64_t x = i * 0x9E3779B97F4A7C15ull;
  return static_cast<std::uint8_t>((x >> 56) ^ (i >> 20));
}

Bytes textBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A result that holds no Bytes gives false instead of throwing, so a file that is missing fails
// the expectation like one with other content.
bool isBytes(const ChannelFile& file, const std::string& expected) {
  auto* bytes = std::get_if<Bytes>(&file);
  return bytes && std::string(bytes->begin(), bytes->end()) == expected;
}

// A receiver of a download that checks it against the pattern while it
// arrives and holds none of it: what the last attempt delivered, how often
// the body began, the largest piece.
class PatternCheckingSink : public ByteSink {
 public:
  // Forgets the position and the verdict of the attempt before, so received and matches describe
  // the last attempt alone. largestPiece is kept across attempts. The announced length is ignored;
  // tests compare received with the size they wrote.
  void restart(std::optional<std::uint64_t>) override {
    ++restarts;
    received = 0;
    matches = true;
  }
  // The piece is compared from the offset reached so far: after a piece of 16 bytes, the next one
  // starts at patternByte(16). A mismatch stays recorded until the next restart. The result is
  // true even then, so the transfer runs to its end and the test reports the difference.
  bool write(const std::uint8_t* data, std::size_t size) override {
    for (std::size_t i = 0; i < size; ++i)
      if (data[i] != patternByte(received + i)) matches = false;
    received += size;
    largestPiece = std::max(largestPiece, size);
    return true;
  }
  int restarts = 0;
  std::uint64_t received = 0;
  bool matches = true;
  // Smaller than the file when the body came in several pieces, equal to it when it was handed
  // over at once. The resend test tells streaming channels from the others by this.
  std::size_t largestPiece = 0;
};

}  // namespace

// Gives nullopt for a missing file and an empty string for an empty one. Asking for bytes matters:
// std::get throws if the channel answers with another alternative of ChannelFile.
std::optional<std::string> readChannelFile(BaseChannel& channel, const std::string& path) {
  ChannelFile file = run([&]() -> Task<ChannelFile> {
    ChannelFile f = co_await channel.getFile(path, ChannelResponseType::bytes);
    co_return f;
  });
  if (isMissingFile(file)) return std::nullopt;
  const auto& bytes = std::get<Bytes>(file);
  return std::string(bytes.begin(), bytes.end());
}

// GoogleTest builds the test's name from this, so param.name has to be unique within an
// instantiation and made of letters, digits and underscores.
std::string conformanceName(const ::testing::TestParamInfo<ChannelConformanceParam>& info) {
  return info.param.name;
}

// GoogleTest finds this by argument-dependent lookup; without it a failing test would print the
// parameter as raw bytes.
void PrintTo(const ChannelConformanceParam& param, std::ostream* os) { *os << param.name; }

// The skip and fail macros return from here, so the test body does not run and harness stays null.
// TearDown still runs after that and must cope with it. The base class goes first, because the
// scratch directory lies below appSupport().
void ChannelConformance::SetUp() {
  AppTest::SetUp();
  const auto& p = GetParam();
  if (!p.peerEnv.empty()) {
    const char* address = std::getenv(p.peerEnv.c_str());
    // A variable that is set but empty counts as no peer.
    if (!address || !*address) {
      // In CI a missing peer fails the test, so lost coverage can't pass as a skip. The macro
      // returns, which means the skip below is reached outside CI only.
      if (inCi()) GTEST_FAIL() << "the peer is missing: " << p.peerEnv << " is not set";
      GTEST_SKIP() << "no peer: " << p.peerEnv << " is not set";
    }
  }
  if (!p.peer.empty() && !PeerEnv::load(p.peer)) {
    if (inCi()) GTEST_FAIL() << "the peer " << p.peer << " is not running";
    GTEST_SKIP() << "the peer " << p.peer << " is not running (tests/peers/peer.sh start " << p.peer << ")";
  }
  scratch = appSupport() / "conformance";
  // The peer gets a directory of its own, so the pattern files written to scratch do not lie among
  // its files.
  fs::create_directories(scratch / "peer");
  harness = p.makeHarness(scratch / "peer");
  ASSERT_TRUE(harness);
}

void ChannelConformance::TearDown() {
  // The channel came from the harness, so it is released while the harness still exists. Both
  // resets do nothing when SetUp stopped early.
  current_.reset();
  harness.reset();
  AppTest::TearDown();
}

// Asks the harness again on every call and keeps the latest channel in current_. A reference from
// an earlier call may be dead after the next one, so tests call this anew for each operation
// instead of holding on to it.
BaseChannel& ChannelConformance::channel() {
  current_ = harness->channel();
  return *current_;
}

// The parameter wins over the environment variable, which wins over the default of 101 MiB and 3
// bytes (105906179). The odd bytes leave a short last block after whole MiB blocks. std::stoull
// throws if the variable does not start with a number.
std::uint64_t ChannelConformance::largeFileBytes() const {
  if (GetParam().largeFileBytes) return *GetParam().largeFileBytes;
  if (const char* v = std::getenv("VELLARI_CONFORMANCE_LARGE_BYTES"); v && *v) return std::stoull(v);
  return 101ull * 1024 * 1024 + 3;
}

fs::path ChannelConformance::patternFile(std::uint64_t size) {
  fs::path file = scratch / ("pattern-" + std::to_string(size));
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  std::string buffer;
  // Writes blocks of at most 1 MiB, so memory use does not grow with the file: 3 MiB and 5 bytes
  // take three full blocks and one of 5 bytes. The position at goes into patternByte, which keeps
  // the pattern continuous across blocks. Size 0 skips the loop and leaves an empty file.
  for (std::uint64_t at = 0; at < size;) {
    std::uint64_t n = std::min<std::uint64_t>(size - at, 1 << 20);
    buffer.resize(n);
    for (std::uint64_t i = 0; i < n; ++i) buffer[i] = static_cast<char>(patternByte(at + i));
    out.write(buffer.data(), static_cast<std::streamsize>(n));
    at += n;
  }
  // Closing flushes what is still buffered, and a failure there sets the stream's state, so the
  // check has to come after it. EXPECT is used because ASSERT can't stand in a function that
  // returns a value.
  out.close();
  EXPECT_TRUE(out) << "cannot write " << file;
  return file;
}

bool ChannelConformance::matchesPattern(const Bytes& bytes, std::uint64_t size) {
  // The length is compared first: it catches extra bytes at the end and keeps the loop within the
  // buffer.
  if (bytes.size() != size) return false;
  for (std::uint64_t i = 0; i < size; ++i)
    if (bytes[i] != patternByte(i)) return false;
  return true;
}

// Searches the text form, the message and the dumped data of the failure together, so a secret is
// found in whichever of them it appears.
void ChannelConformance::expectNoSecrets(const AppException& e) const {
  std::string texts = e.toString() + "\n" + e.message().value_or("") + "\n" + (e.data() ? e.data()->dump() : "");
  for (const auto& secret : harness->secrets()) {
    // An empty string is found in any text, so an empty secret would make the check below
    // meaningless. This stops with a clear failure instead.
    ASSERT_FALSE(secret.empty());
    EXPECT_EQ(texts.find(secret), std::string::npos) << "a failure shows \"" << secret << "\": " << texts;
  }
}

TEST_P(ChannelConformance, MissingFileIsNull) {
  // Absence must look the same whether bytes, plain text or no particular form is asked for.
  for (auto kind : {std::optional<ChannelResponseType>(ChannelResponseType::bytes),
                    std::optional<ChannelResponseType>(ChannelResponseType::plain),
                    std::optional<ChannelResponseType>()}) {
    auto get = [&]() -> Task<ChannelFile> {
      ChannelFile file = co_await channel().getFile(key("nothing/here.json"), kind);
      co_return file;
    };
    EXPECT_TRUE(isMissingFile(run(get)));
  }
}

TEST_P(ChannelConformance, FilesRoundTripByteForByte) {
  const std::size_t chunk = GetParam().chunkSize;
  // An empty file, a single byte, exactly one chunk, and one chunk plus a byte, which leaves a
  // second chunk of length 1.
  for (std::uint64_t size : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{chunk}, std::uint64_t{chunk + 1}}) {
    SCOPED_TRACE("size " + std::to_string(size));
    fs::path local = patternFile(size);
    const std::string fromFile = key("assets/file-" + std::to_string(size));
    const std::string fromBytes = key("data/bytes-" + std::to_string(size));
    auto put = [&]() -> Task<void> {
      // A write that returns has stored the file (a failure throws).
      co_await channel().updateFileFromFile(fromFile, local.string());
      // Both writes carry the same content, one from a path and one from memory. The stream buffer
      // iterators hand over raw bytes and skip no white space.
      std::ifstream in(local, std::ios::binary);
      Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      co_await channel().updateFile(fromBytes, std::move(bytes));
    };
    run(put);
    for (const auto& k : {fromFile, fromBytes}) {
      auto get = [&]() -> Task<ChannelFile> {
        ChannelFile file = co_await channel().getFile(k, ChannelResponseType::bytes);
        co_return file;
      };
      ChannelFile back = run(get);
      auto* bytes = std::get_if<Bytes>(&back);
      // For size 0 this tells an empty file from a missing one: it has to come back as Bytes of
      // length 0.
      ASSERT_NE(bytes, nullptr) << k << " reads as no bytes";
      EXPECT_TRUE(matchesPattern(*bytes, size)) << k << " came back as " << bytes->size() << " bytes, other content";
    }
  }
}

TEST_P(ChannelConformance, LargeFileRoundTrips) {
  const std::uint64_t size = largeFileBytes();
  fs::path local = patternFile(size);
  const std::string k = key("assets/large.bin");
  auto put = [&]() -> Task<void> { co_await channel().updateFileFromFile(k, local.string()); };
  run(put);
  // The content is recomputed from the pattern for the comparison, so the local copy is not needed
  // any more and its disk space is freed before the download.
  fs::remove(local);
  auto get = [&]() -> Task<ChannelFile> {
    ChannelFile file = co_await channel().getFile(k, ChannelResponseType::bytes);
    co_return file;
  };
  ChannelFile back = run(get);
  auto* bytes = std::get_if<Bytes>(&back);
  ASSERT_NE(bytes, nullptr);
  EXPECT_TRUE(matchesPattern(*bytes, size)) << "came back as " << bytes->size() << " of " << size << " bytes";
}

// The same large file handed to a receiver while it arrives: byte for byte,
// begun once; a missing file gives false.
TEST_P(ChannelConformance, LargeFileStreamsIntoAReceiver) {
  const std::uint64_t size = largeFileBytes();
  fs::path local = patternFile(size);
  const std::string k = key("assets/streamed.bin");
  auto put = [&]() -> Task<void> { co_await channel().updateFileFromFile(k, local.string()); };
  run(put);
  fs::remove(local);
  auto sink = std::make_shared<PatternCheckingSink>();
  auto get = [&]() -> Task<bool> {
    bool found = co_await channel().getFileInto(k, sink);
    co_return found;
  };
  EXPECT_TRUE(run(get));
  EXPECT_EQ(sink->restarts, 1);
  // matches alone is not enough: a download that stops early has a correct beginning and leaves it
  // true.
  EXPECT_EQ(sink->received, size);
  EXPECT_TRUE(sink->matches);
  auto missing = std::make_shared<PatternCheckingSink>();
  auto none = [&]() -> Task<bool> {
    bool found = co_await channel().getFileInto(key("nothing/here.bin"), missing);
    co_return found;
  };
  EXPECT_FALSE(run(none));
}

TEST_P(ChannelConformance, OverwriteReplacesTheWholeFile) {
  const std::string k = key("snapshots/manifest.json");
  auto steps = [&]() -> Task<ChannelFile> {
    co_await channel().updateFile(k, textBytes("a much longer first version"));
    // The second version is shorter on purpose. If the write replaced just the first 6 bytes, the
    // tail of the longer text would remain and the comparison would fail.
    co_await channel().updateFile(k, textBytes("second"));
    ChannelFile file = co_await channel().getFile(k, ChannelResponseType::bytes);
    co_return file;
  };
  EXPECT_TRUE(isBytes(run(steps), "second"));
}

TEST_P(ChannelConformance, DeleteOfAMissingFileSucceedsAndRepeats) {
  const std::string k = key("pages/p1/data.json");
  auto steps = [&]() -> Task<ChannelFile> {
    // Each delete returns (a failure throws), whether or not the file is there.
    co_await channel().delFile(k);
    co_await channel().updateFile(k, textBytes("x"));
    co_await channel().delFile(k);
    co_await channel().delFile(k);
    ChannelFile after = co_await channel().getFile(k, ChannelResponseType::bytes);
    co_return after;
  };
  EXPECT_TRUE(isMissingFile(run(steps)));
}

TEST_P(ChannelConformance, RemoveDirStaysInsideItsPath) {
  const std::vector<std::string> inside = {"vellari/DATA/u1/snapshots/manifest.json",
                                           "vellari/DATA/u1/pages/p1/assets/a1"};
  // Siblings whose names begin with the same characters.
  const std::vector<std::string> outside = {"vellari/DATA/u10/snapshots/manifest.json", "vellari/DATA/u1x",
                                            "vellari/DATA/u1.bak/data.json"};
  auto steps = [&]() -> Task<void> {
    // Each file holds its own key as content, so the check at the end notices a neighbour that was
    // emptied or mixed up with another, not just one that is gone.
    for (const auto& k : inside) co_await channel().updateFile(k, textBytes(k));
    for (const auto& k : outside) co_await channel().updateFile(k, textBytes(k));
    co_await channel().removeDir("vellari/DATA/u1");
    // Nothing left to remove is no failure.
    co_await channel().removeDir("vellari/DATA/u1");
    co_await channel().removeDir("vellari/DATA/u1/nothing");
  };
  run(steps);
  for (const auto& k : inside) {
    auto get = [&]() -> Task<ChannelFile> {
      ChannelFile file = co_await channel().getFile(k, ChannelResponseType::bytes);
      co_return file;
    };
    EXPECT_TRUE(isMissingFile(run(get))) << k << " survived";
  }
  for (const auto& k : outside) {
    auto get = [&]() -> Task<ChannelFile> {
      ChannelFile file = co_await channel().getFile(k, ChannelResponseType::bytes);
      co_return file;
    };
    EXPECT_TRUE(isBytes(run(get), k)) << k << " was touched";
  }
}

TEST_P(ChannelConformance, KeysWithSpecialCharactersRoundTrip) {
  const std::vector<std::string> names = {"a b.json", "a+b.json", "100%.json", "a%20b.json", "a&b.json",
                                          "a&amp;b.json", "Grüße.json", "日記 ü.json", "x=1;y'z\".json"};
  // The names hold characters with a meaning in URLs, XML or quoted text, or from outside ASCII.
  // The name is also the content, so an answer that belongs to another key shows up.
  for (const auto& name : names) {
    const std::string k = key("pages/odd/" + name);
    auto steps = [&]() -> Task<ChannelFile> {
      co_await channel().updateFile(k, textBytes(name));
      ChannelFile file = co_await channel().getFile(k, ChannelResponseType::bytes);
      co_return file;
    };
    EXPECT_TRUE(isBytes(run(steps), name)) << name;
  }
  // The listing behind removeDir hands the same keys back.
  auto remove = [&]() -> Task<void> { co_await channel().removeDir(key("pages/odd")); };
  run(remove);
  // A key that the listing returned in a different spelling would not have been deleted and would
  // still be readable here.
  for (const auto& name : names) {
    auto get = [&]() -> Task<ChannelFile> {
      ChannelFile file = co_await channel().getFile(key("pages/odd/" + name), ChannelResponseType::bytes);
      co_return file;
    };
    EXPECT_TRUE(isMissingFile(run(get))) << name << " survived removeDir";
  }
}

TEST_P(ChannelCredentialConformance, RefusedCredentialsAreUnauthorizedWithoutSecrets) {
  const std::string k = key("snapshots/widget.json");
  harness->refuseNext(401);
  AppException write = appErrorOf([&]() -> Task<void> { co_await channel().updateFile(k, textBytes("x")); });
  EXPECT_EQ(write.code(), "unauthorized");
  expectNoSecrets(write);
  // The refusal is armed again for the read, which has to report the same code as the write.
  harness->refuseNext(401);
  AppException read = appErrorOf([&]() -> Task<void> { co_await channel().getFile(k, ChannelResponseType::bytes); });
  EXPECT_EQ(read.code(), "unauthorized");
  // An ASSERT, because the lines below dereference the data. It must name the operation and the
  // key, so a failure can be traced to its file.
  ASSERT_TRUE(read.data());
  EXPECT_EQ((*read.data())["operation"], "getFile");
  EXPECT_EQ((*read.data())["path"], k);
  expectNoSecrets(read);

  auto wrong = harness->channelWithWrongPassword();
  // The write must raise an AppException, or appErrorOf fails the test. Its code is not compared
  // here; what counts is that the wrong password stays out of the texts.
  AppException refused = appErrorOf([&]() -> Task<void> { co_await wrong->updateFile(k, textBytes("x")); });
  expectNoSecrets(refused);
}

TEST_P(ChannelCredentialConformance, OtherRefusalsCarryNoSecrets) {
  // 403 is in the list too: a forbidden operation must be told apart from refused credentials, and
  // so must throttling and server failures.
  for (int status : {403, 429, 500, 503}) {
    harness->refuseNext(status);
    AppException e = appErrorOf([&]() -> Task<void> { co_await channel().delFile(key("x")); });
    EXPECT_NE(e.code(), "unauthorized") << status;
    expectNoSecrets(e);
  }
}

TEST_P(ChannelConformance, PingIsTrueOnAWorkingPeerAndLeavesNoProbe) {
  const std::string path = key("ping");
  auto ping = [&]() -> Task<bool> { co_return co_await channel().ping(path); };
  EXPECT_TRUE(run(ping));
  // ping was given this very key, so a probe left behind would be found by reading it.
  auto get = [&]() -> Task<ChannelFile> {
    ChannelFile file = co_await channel().getFile(path, ChannelResponseType::bytes);
    co_return file;
  };
  EXPECT_TRUE(isMissingFile(run(get))) << "the probe file stays behind";
}

TEST_P(ChannelCredentialConformance, PingIsFalseOnAWrongPasswordWithoutRaising) {
  const std::string path = key("ping");
  auto wrong = harness->channelWithWrongPassword();
  // Starts as true so that a ping that raises can't satisfy the last expectation with a value it
  // never returned.
  bool refused = true;
  EXPECT_NO_THROW(refused = run([&]() -> Task<bool> { co_return co_await wrong->ping(path); }));
  EXPECT_FALSE(refused);
}

// A peer that accepts every connection and then never answers, or answers
// the status line and headers and stalls in the body: every operation ends
// with the HTTP client's time-out mapped to the channel's failure, and the
// same channel works again once requests reach the real peer.
TEST_P(ChannelProviderHttpConformance, ASilentPeerEndsEachOperationWithATimeout) {
  // Nothing in this test opens the gate, so the reply is held for as long as a client waits.
  auto never = std::make_shared<LoopbackGate>();
  LoopbackHttpServer silent([never](const LoopbackRequest&) {
    LoopbackResponse reply = LoopbackResponse::text("never");
    reply.holdUntil = never;
    return reply;
  });
  // Sends 16 of 4096 body bytes and then stops. The client has its status line and headers by
  // then, so the time limit must also cover a body that dries up.
  LoopbackHttpServer stalling([](const LoopbackRequest&) {
    LoopbackResponse reply = LoopbackResponse::text(std::string(4096, 'x'));
    reply.stallAfterBodyBytes = 16;
    return reply;
  });
  const fs::path local = patternFile(100);
  const std::string k = key("snapshots/widget.json");
  struct Operation {
    const char* name;
    std::function<Task<void>(BaseChannel&)> run;
  };
  // The lambdas refer to k and local, which outlive the array. The channel comes in as an
  // argument, so the loop can supply a current one for each operation.
  const Operation operations[] = {
      {"getFile", [&](BaseChannel& c) -> Task<void> { co_await c.getFile(k, ChannelResponseType::bytes); }},
      {"updateFile", [&](BaseChannel& c) -> Task<void> { co_await c.updateFile(k, textBytes("x")); }},
      {"updateFileFromFile", [&](BaseChannel& c) -> Task<void> { co_await c.updateFileFromFile(k, local.string()); }},
      {"delFile", [&](BaseChannel& c) -> Task<void> { co_await c.delFile(k); }},
  };
  // Short limits, and no repeats: the pacer's repeat of a time-out is its
  // own test.
  const ProviderHttpSettings usual = providerHttpSettings();
  ProviderHttpSettings settings = usual;
  // Connecting keeps a generous limit, since both peers do accept; the 150 ms of silence is what
  // ends the operations. Four operations against two peers wait about 1.2 seconds in total.
  settings.connectTimeout = std::chrono::milliseconds(2000);
  settings.idleTimeout = std::chrono::milliseconds(150);
  settings.retries = 0;
  setProviderHttpSettings(settings);
  for (const auto* peer : {&silent, &stalling}) {
    // Lives for one pass of the loop: the redirect has to be gone before the next peer's turn and
    // before the write that follows the loop.
    ProviderHttpFaults faults;
    faults.rerouteTo(peer->origin());
    for (const auto& op : operations) {
      SCOPED_TRACE(std::string(peer == &silent ? "silent " : "stalled ") + op.name);
      AppException e = appErrorOf([&]() -> Task<void> { co_await op.run(channel()); });
      EXPECT_NE(e.code(), "unauthorized");
      ASSERT_TRUE(e.data());
      // No status is reported even for the stalling peer, whose status line did arrive: an
      // unfinished answer counts as a time-out, not as a reply.
      EXPECT_TRUE((*e.data())["statusCode"].is_null());
      EXPECT_NE((*e.data())["cause"].dump().find("timed out"), std::string::npos) << e.data()->dump();
      expectNoSecrets(e);
    }
  }
  // The settings are not part of a channel, so they are put back by hand. The final write and read
  // then run under the usual limits, as do later tests.
  setProviderHttpSettings(usual);
  auto put = [&]() -> Task<void> { co_await channel().updateFile(k, textBytes("back")); };
  run(put);
  EXPECT_EQ(readChannelFile(channel(), k), "back");
}

// A download whose body breaks off after it arrived is sent again by the
// retry helper: the receiver begins anew and ends with the file exactly, no
// byte of the broken attempt kept. The file is larger than the HTTP
// client's receive buffer, so it arrives in several pieces.
TEST_P(ChannelProviderHttpConformance, ABrokenDownloadIsResentIntoARestartedReceiver) {
  if (!GetParam().resendsBrokenDownloads) GTEST_SKIP() << "this channel does not send a broken download again";
  const std::uint64_t size = (3u << 20) + 5;
  fs::path local = patternFile(size);
  const std::string k = key("assets/resent.bin");
  auto put = [&]() -> Task<void> { co_await channel().updateFileFromFile(k, local.string()); };
  run(put);
  ProviderHttpFaults faults;
  // Starts one download into the given receiver and returns whether the file was found. Later
  // calls must make the same requests as the first, since the position of the fault is counted
  // from it.
  auto download = [&](std::shared_ptr<PatternCheckingSink> sink) {
    return run([&]() -> Task<bool> {
      bool found = co_await channel().getFileInto(k, sink);
      co_return found;
    });
  };
  // A clean download first: its last request is the one that carries the
  // content (a drive may look the file up before).
  auto clean = std::make_shared<PatternCheckingSink>();
  EXPECT_TRUE(download(clean));
  const std::size_t requests = faults.requests().size();
  ASSERT_GT(requests, 0u);
  faults.truncateBody(requests);  // the n-th request from now: the content of the next download
  auto sink = std::make_shared<PatternCheckingSink>();
  EXPECT_TRUE(download(sink));
  // If a clean download takes 2 requests, the log holds 2 from the first, 2 from the broken one
  // and 1 for the repeat: 5 in total.
  EXPECT_EQ(faults.requests().size(), 2 * requests + 1) << "the broken request was not sent again";
  // A channel that collects the body before handing it over may begin the receiver just once,
  // after the repeat has succeeded, so a single restart is accepted here.
  EXPECT_GE(sink->restarts, 1);
  EXPECT_EQ(sink->received, size);
  EXPECT_TRUE(sink->matches);
  if (clean->largestPiece < size) {
    // A channel that streams: the broken attempt had begun the receiver.
    EXPECT_EQ(sink->restarts, 2);
  }
}

// GoogleTest reports a parameterized suite without an instantiation as a failure. These lines
// allow a test program to use some of the suites and leave the others out.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(ChannelProviderHttpConformance);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(ChannelConformance);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(ChannelCredentialConformance);

}  // namespace vellari::test
