// The running loopback server against real clients: curl for the routes and
// the safety rules, wrk for load without errors.
#include "components/webview/local_webview_server.h"

#include "components/webview/local_server_fixture.h"
#include "support/shell_command.h"
#include "utils/text.h"
#include "utils/utils.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>

namespace vellari {
namespace {

using test::writeFile;

// Inside single quotes the shell takes every character literally except the quote itself. That one
// is written as closing quote, escaped quote, opening quote, so a'b becomes 'a'\''b'.
std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// Runs a command and gives its standard output.
std::string runCommand(const std::string& command) { return test::runShell(command).output; }

// A file that cannot be opened gives an empty string, so a curl run that wrote nothing shows up as
// an empty body and no headers.
std::string readAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The status stays 0 when no answer came, because curl then prints 000. Of a header sent twice,
// the last value is kept.
struct CurlResult {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

class LocalServerNetworkTest : public test::LocalServerTest {
 protected:
  // The base setup has to run first, since it creates the dist folder and the members that
  // options() reads. The cookie is taken from this very server, as each instance makes its own
  // value.
  void SetUp() override {
    LocalServerTest::SetUp();
    VELLARI_REQUIRE_TOOL("curl");
    server = std::make_unique<WebviewLocalServer>(options());
    auto* s = server.get();
    origin = test::run([s]() { return s->ensureStarted(); });
    cookieArg = std::string(kLocalServerSessionCookieName) + "=" + server->sessionCookieValue();
  }
  void TearDown() override {
    // There is no server when the setup ended before creating one.
    if (server) {
      auto* s = server.get();
      test::run([s]() { return s->stop(); });
    }
    LocalServerTest::TearDown();
  }

  // curl with `args` (already quoted) against `target`.
  CurlResult curl(const std::string& args, const std::string& target) {
    auto headersFile = appSupport() / "curl.headers";
    auto bodyFile = appSupport() / "curl.body";
    // Without --path-as-is curl would resolve /../ itself and the traversal cases would not reach
    // the server as written. Body and headers go to files so that standard output holds nothing
    // but the status code.
    std::string cmd = "curl -s --max-time 20 --path-as-is -o " + shellQuote(bodyFile.string()) + " -D " +
                      shellQuote(headersFile.string()) + " -w '%{http_code}' " + args + " " +
                      shellQuote(origin + target);
    CurlResult r;
    r.status = std::atoi(runCommand(cmd).c_str());
    std::istringstream lines(readAll(headersFile));
    std::string line;
    while (std::getline(lines, line)) {
      // Header lines end in CR LF and getline removes just the LF.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      auto colon = line.find(':');
      // The status line and the closing blank line have no colon and are passed over.
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      name = toLowerAscii(name);
      std::string value = line.substr(colon + 1);
      // When the value is nothing but blanks, the search gives npos and erase empties the string.
      value.erase(0, value.find_first_not_of(' '));
      r.headers[name] = value;
    }
    // With -I curl writes the header into the output file; a HEAD answer has
    // no body to compare.
    if (args.find("-I") == std::string::npos) r.body = readAll(bodyFile);
    // Left in place, these files could be taken for the answer of a later call that failed.
    std::filesystem::remove(headersFile);
    std::filesystem::remove(bodyFile);
    return r;
  }
  std::string withCookie() const { return "-H " + shellQuote("Cookie: " + cookieArg); }
  // Names are stored in lower case, so the name asked for must be in lower case too. A nullopt
  // means the header was not sent, which differs from an empty value.
  std::optional<std::string> header(const CurlResult& r, const std::string& name) {
    auto it = r.headers.find(name);
    if (it == r.headers.end()) return std::nullopt;
    return it->second;
  }

  std::unique_ptr<WebviewLocalServer> server;
  std::string origin;
  std::string cookieArg;
};

// Asking a running server to start again gives the same origin and not another port. Two instances
// must not share a cookie value, and the second one here has one without being started.
TEST_F(LocalServerNetworkTest, StartsOnceOnLoopback) {
  EXPECT_TRUE(std::regex_match(origin, std::regex(R"(http://127\.0\.0\.1:\d+)"))) << origin;
  auto* s = server.get();
  EXPECT_EQ(test::run([s]() { return s->ensureStarted(); }), origin);
  EXPECT_EQ(server->origin(), origin);
  EXPECT_EQ(server->sessionCookieValue().size(), 64u);
  EXPECT_NE(server->sessionCookieValue(), WebviewLocalServer().sessionCookieValue());
}

TEST_F(LocalServerNetworkTest, RoutesWithCurl) {
  const std::string start = "<!doctype html><title>start</title>";
  struct Case {
    std::string args;
    std::string target;
    int status;
    std::optional<std::string> type;
    std::string body;
  };
  // Unknown paths get the start page with 200, and so does the path that climbs out of the static
  // folder; a missing file inside that folder is a 404. A nullopt type means that the header must
  // be absent.
  const std::vector<Case> cases = {
      {"", "/", 200, "text/html; charset=utf-8", start},
      {"", "/some/route?q=1", 200, "text/html; charset=utf-8", start},
      {"", "/_vellari_static/../secret.txt", 200, "text/html; charset=utf-8", start},
      {"", "/_vellari_static/app.js", 200, "application/javascript", "console.log(1)"},
      {"", "/_vellari_static/none.js", 404, "text/plain; charset=utf-8", "Not found"},
      {"-I", "/_vellari_static/none.js", 404, std::nullopt, ""},
      {"-X POST -d x=1", "/", 405, "text/plain; charset=utf-8", "Method not allowed"},
      {"-X PUT", "/_vellari_static/app.js", 405, "text/plain; charset=utf-8", "Method not allowed"},
      {"-X OPTIONS", "/", 204, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args + " " + c.target);
    auto r = curl(c.args, c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(header(r, "content-type"), c.type);
    EXPECT_EQ(r.body, c.body);
  }
  auto head = curl("-I", "/_vellari_static/none.js");
  EXPECT_EQ(header(head, "content-length"), "0");
  auto js = curl("", "/_vellari_static/app.js");
  // 31536000 seconds are 365 days, so a browser keeps a static file for a year without asking
  // again.
  EXPECT_EQ(header(js, "cache-control"), "public, max-age=31536000, immutable");
}

TEST_F(LocalServerNetworkTest, RangesAndLargeBodiesWithCurl) {
  const std::string content = test::patternBytes(1000);
  writeFile(assetPath("p1", "a1"), content);
  // The 17 bytes over 3 MiB make the size uneven, so a sender working in power-of-two blocks has a
  // short last one to deliver.
  const std::string big = test::patternBytes(3 * 1024 * 1024 + 17, 9);
  writeFile(assetPath("p1", "big"), big);
  struct Case {
    std::string range;
    int status;
    std::optional<std::string> contentRange;
    std::string body;
  };
  // An end past the file is cut, so 900-5000 gives the 100 bytes 900-999. Of two ranges just the
  // first is served. A start of 1000 is one past the last byte and gives 416 with the size.
  const std::vector<Case> cases = {
      {"", 200, std::nullopt, content},
      {"bytes=0-499", 206, "bytes 0-499/1000", content.substr(0, 500)},
      {"bytes=-100", 206, "bytes 900-999/1000", content.substr(900)},
      {"bytes=900-5000", 206, "bytes 900-999/1000", content.substr(900)},
      {"bytes=0-1,5-9", 206, "bytes 0-1/1000", content.substr(0, 2)},
      {"bytes=1000-", 416, "bytes */1000", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    std::string args = withCookie();
    if (!c.range.empty()) args += " -H " + shellQuote("Range: " + c.range);
    auto r = curl(args, "/_vellari_pagelocalfile?pageId=p1&assetId=a1");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(header(r, "content-range"), c.contentRange);
    EXPECT_EQ(r.body, c.body);
  }
  auto whole = curl(withCookie(), "/_vellari_pagelocalfile?pageId=p1&assetId=big");
  EXPECT_EQ(whole.status, 200);
  // Compared as a truth value so that a mismatch reports the length and does not print megabytes
  // of bytes.
  EXPECT_TRUE(whole.body == big) << "a body of " << whole.body.size() << " bytes";
  // Starts 6 bytes before the 1 MiB mark and ends 8 past the 2 MiB mark, so the slice crosses
  // both. Both ends are included, hence the + 1: 1048591 bytes.
  auto slice = curl(withCookie() + " -r 1048570-2097160", "/_vellari_pagelocalfile?pageId=p1&assetId=big");
  EXPECT_EQ(slice.status, 206);
  EXPECT_TRUE(slice.body == big.substr(1048570, 2097160 - 1048570 + 1));
  auto headOnly = curl(withCookie() + " -I", "/_vellari_pagelocalfile?pageId=p1&assetId=big");
  EXPECT_EQ(header(headOnly, "content-length"), std::to_string(big.size()));
  EXPECT_EQ(headOnly.body, "");
}

TEST_F(LocalServerNetworkTest, SafetyRulesWithCurl) {
  writeFile(assetPath("p1", "a1"), "attached");
  const std::string port = std::to_string(server->port());
  const std::string page = "/_vellari_pagelocalfile?pageId=p1&assetId=a1";
  struct Case {
    std::string name;
    std::string args;
    std::string target;
    int status;
  };
  // A Host given with -H replaces curl's own. This is how a foreign name that resolves to the
  // loopback address looks to the server: the connection arrives here, but the header names
  // another host. The host rule covers the start page too, whereas the cookie is asked for on page
  // files and images.
  const std::vector<Case> cases = {
      {"page file with cookie", withCookie(), page, 200},
      {"page file without cookie", "", page, 403},
      {"page file, forged cookie", "-H " + shellQuote(std::string("Cookie: ") + kLocalServerSessionCookieName + "=x"),
       page, 403},
      {"image without cookie", "", "/_vellari_imagecache?_raw_url=http%3A%2F%2Fx%2Fa.png", 403},
      {"rebound host name", "-H 'Host: attacker.example:" + port + "' " + withCookie(), page, 403},
      {"rebound host, start page", "-H 'Host: attacker.example'", "/", 403},
      {"localhost", "-H 'Host: localhost:" + port + "' " + withCookie(), page, 200},
      {"traversal in the asset id", withCookie(), "/_vellari_pagelocalfile?pageId=p1&assetId=..%2F..%2F..%2Fsecret.txt",
       400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = curl(c.args, c.target);
    EXPECT_EQ(r.status, c.status);
    // The two headers are required on refusals as well as on served files, so this check runs for
    // 200, 400 and 403 alike. The rfind calls with position 0 test for a prefix.
    if (c.target.rfind("/_vellari_", 0) == 0 && c.target.rfind("/_vellari_static", 0) != 0) {
      EXPECT_EQ(header(r, "content-security-policy"), "sandbox");
      EXPECT_EQ(header(r, "x-content-type-options"), "nosniff");
    }
  }
  auto own = curl("-H " + shellQuote("Origin: " + origin), "/");
  EXPECT_EQ(header(own, "access-control-allow-origin"), origin);
  // The page itself is still sent, but without the allow header a browser does not let a script of
  // the foreign origin read it.
  auto foreign = curl("-H 'Origin: https://attacker.example'", "/");
  EXPECT_EQ(header(foreign, "access-control-allow-origin"), std::nullopt);
}

TEST_F(LocalServerNetworkTest, ConnectionsAreKeptAlive) {
  // The format prints the number of new connections per transfer: 1 for the first and 0 for the
  // second, which reuses it. Each URL needs its own -o, or its body would land in the compared
  // output.
  std::string cmd = "curl -s --max-time 20 -o /dev/null -o /dev/null -w '%{num_connects} ' " +
                    shellQuote(origin + "/") + " " + shellQuote(origin + "/_vellari_static/app.js");
  EXPECT_EQ(runCommand(cmd), "1 0 ");
}

struct WrkResult {
  long requests = 0;
  bool errors = true;
  std::string output;
};

// wrk prints the two error lines just when there were errors, so their absence means a clean run.
// That alone is not enough: if wrk could not run, they are absent as well and requests stays 0,
// which is why callers check both fields.
WrkResult runWrk(const std::string& url, const std::vector<std::string>& headers) {
  // A full run: 10 s on 32 connections.
  std::string cmd = "wrk -t 2 -c 32 -d 10s --timeout 10s";
  for (const auto& h : headers) cmd += " -H " + shellQuote(h);
  cmd += " " + shellQuote(url) + " 2>&1";
  WrkResult r;
  r.output = runCommand(cmd);
  std::smatch m;
  if (std::regex_search(r.output, m, std::regex(R"((\d+) requests in)"))) r.requests = std::stol(m[1]);
  r.errors = r.output.find("Socket errors") != std::string::npos ||
             r.output.find("Non-2xx or 3xx responses") != std::string::npos;
  return r;
}

TEST_F(LocalServerNetworkTest, WrkLoadWithoutErrors) {
  VELLARI_REQUIRE_TOOL("wrk");
  writeFile(dist_ / "_vellari_static" / "bundle.js", test::patternBytes(64 * 1024, 4));
  writeFile(assetPath("p1", "big"), test::patternBytes(2 * 1024 * 1024, 5));

  auto statics = runWrk(origin + "/_vellari_static/bundle.js", {});
  EXPECT_FALSE(statics.errors) << statics.output;
  EXPECT_GT(statics.requests, 0) << statics.output;

  // The range is the second 64 KiB of a 2 MiB file. Its 206 answers are 2xx and do not count as
  // errors.
  auto pageFile = runWrk(origin + "/_vellari_pagelocalfile?pageId=p1&assetId=big",
                         {"Cookie: " + cookieArg, "Range: bytes=65536-131071"});
  EXPECT_FALSE(pageFile.errors) << pageFile.output;
  EXPECT_GT(pageFile.requests, 0) << pageFile.output;
}

}  // namespace
}  // namespace vellari
