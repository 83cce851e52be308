/*
 * Exercises HttpClient end to end against servers on the loopback address, comparing what reached
 * the server and what came back to the caller. Tests build an HttpRequest and pass it to send when
 * a reply is expected, or to failureOf when the HttpError itself is under test; both run a
 * coroutine to its end through test::run. Server handlers choose their reply by request path, and
 * the recorded requests are cleared between cases that share a server. The groups cover headers,
 * reply decoding, streamed bodies, failures, redirects, interceptors and concurrency.
 */
#include "net/http_client.h"
#include "net/curl_transfer.h"

#include "runtime/async.h"
#include "support/deep_json.h"
#include "support/loopback_http_server.h"
#include "support/test_env.h"

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace vellari {
namespace {

using namespace std::chrono_literals;
using test::LoopbackRequest;
using test::LoopbackResponse;
using test::LoopbackHttpServer;

// Replies 200 "ok" to everything.
LoopbackResponse okHandler(const LoopbackRequest&) { return LoopbackResponse::text("ok"); }

// The stream is a temporary, so the file is flushed and closed at the end of the statement and can
// be uploaded right away. Binary mode keeps the bytes as given.
void writeFile(const std::filesystem::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Byte i is the low byte of i * 31 + i / 251. The product alone would repeat every 256 bytes; the
// quotient shifts it, so byte 0 is 0 while byte 256 is 1. Content that is cut, repeated or moved
// by a block therefore compares unequal.
std::string patterned(std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 31 + i / 251) & 0xFF);
  return s;
}

// The request's failure, or nullopt when it succeeded.
std::optional<HttpError> failureOf(HttpClient& client, HttpRequest request) {
  // Capturing by reference works because test::run hands back the coroutine's result before the
  // parameters go out of scope. Exceptions other than HttpError are not turned into a result here.
  return test::run([&]() -> Task<std::optional<HttpError>> {
    std::optional<HttpError> failure;
    try {
      co_await client.send(std::move(request));
    } catch (const HttpError& e) {
      failure = e;
    }
    co_return failure;
  });
}

// Has no catch, so it suits requests that are expected to succeed; a test that wants to look at
// the error uses failureOf.
HttpResponse send(HttpClient& client, HttpRequest request) {
  return test::run([&]() -> Task<HttpResponse> {
    auto response = co_await client.send(std::move(request));
    co_return response;
  });
}

// ---- exactly the caller's headers on the wire ----

struct WireCase {
  const char* name;
  // A function rather than a finished request, because the table is written before the server
  // exists and its port is known.
  std::function<HttpRequest(const std::string& url, const std::filesystem::path& dir)> build;
  std::vector<std::string> headerNames;  // lower-cased, in wire order
  std::string body;                      // expected body ("" = empty)
};

TEST(HttpClientWire, OnlyTheCallersHeadersAreSent) {
  test::TempDir dir;
  std::string big = patterned(2 << 20);  // above curl's 1 MiB Expect threshold
  writeFile(dir.path() / "upload.bin", big);
  // The lists hold complete header sets in wire order. The caller's own headers sit between host
  // and content-length, and GET and DELETE without a body have no content-length, while an empty
  // POST still announces one.
  const std::vector<WireCase> cases = {
      {"GET",
       [](const std::string& url, auto&) {
         auto r = HttpRequest::make("GET", url);
         r.headers.add("X-Trace", "1");
         r.headers.add("authorization", "Bearer abc");
         return r;
       },
       {"host", "x-trace", "authorization"}, ""},
      {"POST bytes",
       [&](const std::string& url, auto&) {
         // For a plain body like this curl would by itself add a form Content-Type and, at 2 MiB,
         // an Expect header. The expected list has neither.
         auto r = HttpRequest::make("POST", url);
         r.setBytes(big);
         return r;
       },
       {"host", "content-length"}, big},
      {"POST empty",
       [](const std::string& url, auto&) { return HttpRequest::make("POST", url); },
       {"host", "content-length"}, ""},
      {"PUT bytes with type",
       [](const std::string& url, auto&) {
         auto r = HttpRequest::make("PUT", url);
         r.headers.add("Content-Type", "application/octet-stream");
         r.setBytes("abc");
         return r;
       },
       {"host", "content-type", "content-length"}, "abc"},
      {"PUT file",
       [](const std::string& url, const std::filesystem::path& dir) {
         auto r = HttpRequest::make("PUT", url);
         r.setFile({dir / "upload.bin"});
         return r;
       },
       {"host", "content-length"}, big},
      {"DELETE",
       [](const std::string& url, auto&) { return HttpRequest::make("DELETE", url); },
       {"host"}, ""},
  };
  LoopbackHttpServer server(okHandler);
  HttpClient client;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.clearRequests();
    send(client, c.build(server.url("/wire"), dir.path()));
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    // Comparing the whole list, not looking up single names, makes an added User-Agent or Accept
    // fail the case as well.
    EXPECT_EQ(requests[0].headerNames(), c.headerNames);
    // EXPECT_TRUE on the comparison keeps a mismatch from printing two bodies of 2 MiB.
    EXPECT_TRUE(requests[0].body == c.body);
  }
}

TEST(HttpClientWire, MultipartAddsOnlyItsOwnContentType) {
  test::TempDir dir;
  writeFile(dir.path() / "notes.txt", "file body");
  LoopbackHttpServer server(okHandler);
  HttpClient client;
  auto request = HttpRequest::make("POST", server.url("/upload"));
  MultipartBody form;
  form.field("title", "hello")
      .fileFromPath("file", dir.path() / "notes.txt")
      .fileFromBytes("blob", "raw", "blob.bin", "image/png");
  request.setMultipart(form);
  send(client, request);
  auto seen = server.requests().at(0);
  // The content-type here comes from the form, since the caller set none. It has to be sent
  // because it carries the boundary that the server needs to split the body.
  EXPECT_EQ(seen.headerNames(), (std::vector<std::string>{"host", "content-length", "content-type"}));
  auto type = seen.header("Content-Type").value_or("");
  ASSERT_TRUE(type.starts_with("multipart/form-data; boundary=")) << type;
  // The first equals sign in the header is the one after boundary, so the rest of the text is the
  // boundary as sent.
  auto boundary = type.substr(type.find('=') + 1);
  const auto& body = seen.body;
  EXPECT_NE(body.find("Content-Disposition: form-data; name=\"title\"\r\n\r\nhello\r\n"), std::string::npos);
  // A file part added without a type is sent as application/octet-stream; the .txt ending is not
  // used to pick one.
  EXPECT_NE(body.find("Content-Disposition: form-data; name=\"file\"; filename=\"notes.txt\"\r\n"
                      "Content-Type: application/octet-stream\r\n\r\nfile body\r\n"),
            std::string::npos);
  EXPECT_NE(body.find("name=\"blob\"; filename=\"blob.bin\"\r\nContent-Type: image/png\r\n\r\nraw"),
            std::string::npos);
  // The last delimiter has two more dashes after the boundary, which marks the end of the form.
  // Its absence would mean a body that was cut short.
  EXPECT_TRUE(body.ends_with("--" + boundary + "--\r\n"));
}

TEST(HttpClientWire, BaseUrlDefaultsAndQuery) {
  LoopbackHttpServer server(okHandler);
  HttpClientOptions options;
  // The base ends in a slash and the request's path begins with one; the expected target
  // /api/items shows that they are joined with a single slash.
  options.baseUrl = server.url("/api/");
  options.headers = {{"X-Lang", "en"}, {"X-Client", "default"}};
  HttpClient client(options);
  auto request = HttpRequest::make("GET", "/items");
  // Differs from the default X-Client in case alone. It must replace that default, not join it,
  // and goes out in the caller's spelling.
  request.headers.add("x-client", "mine");
  // Reserved characters in a value are escaped so that they cannot split the query: the blank
  // becomes %20, & becomes %26, = becomes %3D, / becomes %2F, and é its two UTF-8 bytes %C3%A9.
  request.addQuery("q", "a b&c=d/é").addQuery("page", "2");
  send(client, request);
  auto seen = server.requests().at(0);
  EXPECT_EQ(seen.target, "/api/items?q=a%20b%26c%3Dd%2F%C3%A9&page=2");
  EXPECT_EQ(seen.headers, (decltype(seen.headers){{"Host", server.origin().substr(7)},
                                                  {"X-Lang", "en"},
                                                  {"x-client", "mine"}}));
}

TEST(HttpClientWire, UnsafeRequestsFailBeforeSending) {
  LoopbackHttpServer server(okHandler);
  HttpClient client;
  std::vector<std::pair<const char*, HttpRequest>> cases;
  auto split = HttpRequest::make("GET", server.url("/"));
  // Written out as it stands, this value would end its header line and begin a second header named
  // Injected.
  split.headers.add("X-Evil", "a\r\nInjected: yes");
  cases.emplace_back("line break in a value", split);
  auto badName = HttpRequest::make("GET", server.url("/"));
  badName.headers.add("Bad Name", "x");
  cases.emplace_back("blank in a name", badName);
  cases.emplace_back("method", HttpRequest::make("GE T", server.url("/")));
  cases.emplace_back("scheme", HttpRequest::make("GET", "ftp://127.0.0.1/x"));
  cases.emplace_back("user info",
                     HttpRequest::make("GET", "http://user:pw@127.0.0.1:" +
                                                  std::to_string(server.port()) + "/"));
  auto range = HttpRequest::make("PUT", server.url("/"));
  // The length of a file that cannot be opened is unknown, so no Content-Length could be
  // announced; the request has to fail before a connection carries it.
  range.setFile({"/nonexistent/file"});
  cases.emplace_back("missing upload file", range);
  for (auto& [name, request] : cases) {
    SCOPED_TRACE(name);
    auto failure = failureOf(client, request);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind(), HttpErrorKind::other);
  }
  // The count is not cleared inside the loop, so one check covers every case aimed at this server:
  // the failures came before anything was sent, not from a reply.
  EXPECT_EQ(server.requestCount(), 0u);
}

// ---- replies ----

TEST(HttpClientReply, BodiesByResponseType) {
  // The explicit length is needed because the text holds a zero byte, at which the plain
  // constructor would stop. The last byte is not valid UTF-8, so the content cannot pass as JSON
  // text either.
  std::string binary("a\0b\xff", 4);
  LoopbackHttpServer server([&](const LoopbackRequest& r) {
    if (r.path() == "/json") return LoopbackResponse::json(R"({"b":[1,2.0],"a":"x"})");
    if (r.path() == "/blank") return LoopbackResponse::json("  ");
    if (r.path() == "/notjson") return LoopbackResponse::text("<html>");
    if (r.path() == "/deep") return LoopbackResponse::json(test::deepArrayText(100000));
    // 1e999 is well-formed JSON but larger than a double can hold.
    if (r.path() == "/overflow") return LoopbackResponse::json(R"({"code":1e999})");
    if (r.path() == "/form") {
      return LoopbackResponse::text(r.body + "|" + r.header("Content-Type").value_or(""));
    }
    return LoopbackResponse::text(binary, 200, "application/octet-stream");
  });
  HttpClient client;
  auto json = send(client, HttpRequest::make("GET", server.url("/json")));
  ASSERT_TRUE(json.data);
  EXPECT_EQ(json.data->dump(), R"({"b":[1,2.0],"a":"x"})");  // key order and 2.0 kept
  EXPECT_EQ(json.json(), *json.data);

  // A body of blanks decodes to a JSON null: data is present and holds null, which differs from
  // data being absent.
  EXPECT_EQ(send(client, HttpRequest::make("GET", server.url("/blank"))).data, Json(nullptr));
  // Text that does not parse is kept as a JSON string, so the default response type gives the
  // caller a value and not an error.
  EXPECT_EQ(send(client, HttpRequest::make("GET", server.url("/notjson"))).data, Json("<html>"));
  // A reply nested deeper than the app reads, or with a number out of range,
  // is text that is not JSON as well.
  for (const char* path : {"/deep", "/overflow"}) {
    auto reply = send(client, HttpRequest::make("GET", server.url(path)));
    ASSERT_TRUE(reply.data) << path;
    EXPECT_EQ(*reply.data, Json(reply.body)) << path;
    // A response with nothing but a body makes json() parse that text itself. There the failure
    // surfaces as an exception, while the client's own decoding of the same reply fell back to a
    // string.
    HttpResponse undecoded;
    undecoded.body = reply.body;
    EXPECT_THROW(undecoded.json(), Json::parse_error) << path;
  }

  auto bytesRequest = HttpRequest::make("GET", server.url("/bytes"));
  // Asking for bytes turns decoding off: data stays absent and the body keeps its zero byte and
  // its 0xFF.
  bytesRequest.responseType = ResponseType::bytes;
  auto bytes = send(client, bytesRequest);
  EXPECT_FALSE(bytes.data);
  EXPECT_TRUE(bytes.body == binary);

  auto form = HttpRequest::make("POST", server.url("/form"));
  form.responseType = ResponseType::plain;
  // Form encoding writes a blank as +, where a query value gets %20. The empty value keeps its
  // name and equals sign, and setForm supplies the content type that the handler echoes after the
  // bar.
  form.setForm({{"a", "1 2"}, {"b", "&=é"}, {"c", ""}});
  EXPECT_EQ(send(client, form).text(),
            "a=1+2&b=%26%3D%C3%A9&c=|application/x-www-form-urlencoded");
}

TEST(HttpClientReply, HeadersAreCaseInsensitiveAndMultiValued) {
  LoopbackHttpServer server([](const LoopbackRequest&) {
    auto r = LoopbackResponse::text("x");
    r.status = 201;
    // The two cookies are spelled differently on purpose: getAll has to collect both under a third
    // spelling, as separate values in the order received.
    r.headers.emplace_back("Set-Cookie", "a=1");
    r.headers.emplace_back("set-cookie", "b=2");
    // The blanks around the value belong to the header's framing and are expected to be gone when
    // it is read.
    r.headers.emplace_back("X-Folded", "  padded  ");
    return r;
  });
  HttpClient client;
  auto response = send(client, HttpRequest::make("GET", server.url("/")));
  EXPECT_EQ(response.statusCode, 201);
  EXPECT_EQ(response.statusMessage, "Created");
  EXPECT_EQ(response.headers.getAll("SET-COOKIE"), (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_EQ(response.headers.get("x-folded"), "padded");
  EXPECT_EQ(response.headers.get("content-type"), "text/plain; charset=utf-8");
  EXPECT_FALSE(response.headers.has("X-Missing"));
}

// ---- streamed bodies ----

TEST(HttpClientStream, FileUploadSendsTheRequestedRange) {
  test::TempDir dir;
  std::string content = patterned(300000);
  writeFile(dir.path() / "data.bin", content);
  LoopbackHttpServer server(okHandler);
  HttpClient client;
  struct RangeCase {
    std::uint64_t offset;
    std::optional<std::uint64_t> length;
    std::string expected;
  };
  // The file has 300000 bytes. Offset 299990 without a length means the last 10, and offset 300000
  // is exactly the end, which is a valid, empty range and not an error.
  const std::vector<RangeCase> cases = {
      {1000, 5000, content.substr(1000, 5000)},
      {299990, std::nullopt, content.substr(299990)},
      {300000, std::nullopt, ""},
      {0, 300000, content},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset);
    server.clearRequests();
    auto request = HttpRequest::make("POST", server.url("/put"));
    request.setFile({dir.path() / "data.bin", c.offset, c.length});
    // Starts at zero because the empty range may report no progress; for the others the last
    // reported count must equal the range's size, not the file's.
    std::int64_t lastSent = 0;
    request.onProgress = [&](std::int64_t sent, std::int64_t, std::int64_t, std::int64_t) {
      lastSent = sent;
    };
    send(client, request);
    auto seen = server.requests().at(0);
    EXPECT_EQ(seen.header("Content-Length"), std::to_string(c.expected.size()));
    EXPECT_TRUE(seen.body == c.expected);
    EXPECT_EQ(lastSent, static_cast<std::int64_t>(c.expected.size()));
  }
  // A range past the end would make Content-Length a lie: refused up front.
  for (auto [offset, length] : {std::pair<std::uint64_t, std::uint64_t>{300001, 0},
                                {299000, 1001}}) {
    // Offset 300001 lies past the end even with a length of 0, and 299000 + 1001 = 300001 is one
    // byte too many, so both sides of the sum are covered.
    auto request = HttpRequest::make("PUT", server.url("/put"));
    request.setFile({dir.path() / "data.bin", offset, length});
    auto failure = failureOf(client, request);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind(), HttpErrorKind::other);
  }
}

// A mask keyed by position, as the sync's asset keystream is: byte i of the
// file is combined with a value of i alone.
class PositionMask final : public UploadMask {
 public:
  // The position is that of the first byte of this piece within the file, not within the buffer.
  // Adding i to it makes the result independent of how the file is cut into pieces, which reading
  // in parts and starting over both rely on.
  void apply(std::uint64_t position, std::uint8_t* data, std::size_t n) const override {
    for (std::size_t i = 0; i < n; ++i) data[i] ^= at(position + i);
  }
  // Depends on the position alone and keeps no state. Position 0 gives 0, leaving that byte as it
  // is; position 1 gives 2654435761 >> 13 = 324027, whose low byte is 187.
  static std::uint8_t at(std::uint64_t i) { return static_cast<std::uint8_t>((i * 2654435761u) >> 13); }
  // The header and the masked content, as a masked copy would hold them.
  static std::string expected(const std::string& header, const std::string& content) {
    // The header is copied unmasked, and the mask counts from the first byte of the file, not from
    // the start of the header.
    std::string out = header;
    for (std::size_t i = 0; i < content.size(); ++i)
      out.push_back(static_cast<char>(static_cast<std::uint8_t>(content[i]) ^ at(i)));
    return out;
  }
};

// A masked source goes out as header + masked file, in a PUT (whole and as
// a range, which may begin inside the header) and as a multipart file part:
// curl reads it piece by piece and no masked copy is made.
TEST(HttpClientStream, AMaskedSourceIsSentAsTheMaskedBytes) {
  test::TempDir dir;
  const std::string header = "HEADER-23-BYTES-LONG-xx";
  auto mask = std::make_shared<const PositionMask>();
  LoopbackHttpServer server(okHandler);
  HttpClient client;
  // Covers an empty file, a single byte, one byte less than 16 KiB, one more than 64 KiB, and 1
  // MiB, so that the content ends both on and off the edges of usual read sizes.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{16383}, std::size_t{65537}, std::size_t{1u << 20}}) {
    SCOPED_TRACE(size);
    const std::string content = patterned(size);
    writeFile(dir.path() / "data.bin", content);
    const std::string expected = PositionMask::expected(header, content);
    UploadSource source(dir.path() / "data.bin", header, mask);

    server.clearRequests();
    auto put = HttpRequest::make("PUT", server.url("/put"));
    put.setFile({source});
    send(client, put);
    auto ranged = HttpRequest::make("PUT", server.url("/range"));
    // The header alone has 23 bytes, so this is 10 for every size: the range begins inside the
    // header, sends its last 13 bytes and then the whole masked file. The upper bound keeps the
    // offset valid if the header is shortened.
    const std::uint64_t from = std::min<std::uint64_t>(10, expected.size());
    ranged.setFile({source, from, std::nullopt});
    send(client, ranged);
    auto form = HttpRequest::make("POST", server.url("/form"));
    form.setMultipart(MultipartBody().fileFromPath("file", source, "a.bin"));
    send(client, form);

    // The three sends ran one after the other, so the recorded order is plain PUT, range, form.
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_TRUE(seen[0].body == expected);
    EXPECT_TRUE(seen[1].body == expected.substr(from));
    // The form adds delimiters and part headers around the content, hence a search for the masked
    // bytes as one unbroken run.
    EXPECT_NE(seen[2].body.find(expected), std::string::npos);
  }
  // Each round overwrites data.bin, so a second entry in the directory would be a masked copy
  // written beside it.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1u) << "only the file itself";
}

// A request on a kept connection that the server drops without a reply is
// sent again by curl on a fresh connection; the body is read again from its
// start through the seek callback, and the source's mask by position gives
// the same bytes the second time.
TEST(HttpClientStream, ABodyResentAfterASeekIsTheSameMaskedBytes) {
  test::TempDir dir;
  const std::string content = patterned(700000);
  writeFile(dir.path() / "data.bin", content);
  const std::string header = "HDR";
  UploadSource source(dir.path() / "data.bin", header, std::make_shared<const PositionMask>());
  std::atomic<int> served{0};
  LoopbackHttpServer server([&](const LoopbackRequest&) {
    // Request 1 is the warm-up, request 2 the PUT on the kept connection, which is dropped, and
    // request 3 the same PUT sent again.
    if (++served == 2) {
      LoopbackResponse drop;
      drop.dropWithoutReply = true;
      return drop;
    }
    return LoopbackResponse::text("ok");
  });
  HttpClient client;
  send(client, HttpRequest::make("GET", server.url("/warm")));  // leaves a connection to reuse
  auto put = HttpRequest::make("PUT", server.url("/put"));
  put.setFile({source});
  send(client, put);
  auto seen = server.requests();
  // The dropped attempt is recorded too, which makes three requests for two calls of send.
  ASSERT_EQ(seen.size(), 3u);
  // The first connection carried the warm-up and the dropped PUT, the second the repeated one.
  // With a count of 3 the PUT would not have used the kept connection, and the resend would not
  // have been tested as intended.
  EXPECT_EQ(server.connectionCount(), 2u);
  EXPECT_TRUE(seen[2].body == PositionMask::expected(header, content));
}

// The downloads' server: a missing file, an empty one, a redirect to the
// file, and the file `content` at every other path.
LoopbackResponse fileRoutes(const LoopbackRequest& r, const std::string& content) {
  if (r.path() == "/missing") return LoopbackResponse::text("no such file", 404);
  if (r.path() == "/empty") return LoopbackResponse::text("");
  if (r.path() == "/moved") return LoopbackResponse::redirect(302, "/file");
  return LoopbackResponse::text(content, 200, "application/octet-stream");
}

TEST(HttpClientStream, DownloadToFile) {
  test::TempDir dir;
  std::string content = patterned(3 << 20);
  LoopbackHttpServer server([&](const LoopbackRequest& r) { return fileRoutes(r, content); });
  HttpClient client;
  // The path answers with a redirect to /file, so the saved bytes must be those of the final
  // reply.
  auto request = HttpRequest::make("GET", server.url("/moved"));
  request.saveTo = dir.path() / "out.bin";
  auto response = send(client, request);
  EXPECT_EQ(response.savedTo, dir.path() / "out.bin");
  // A saved body is not held in memory as well, and there is nothing to decode, so data is absent
  // too.
  EXPECT_TRUE(response.body.empty());
  EXPECT_FALSE(response.data);
  EXPECT_TRUE(readFile(dir.path() / "out.bin") == content);

  request.url = server.url("/empty");
  request.saveTo = dir.path() / "empty.bin";
  send(client, request);
  // An empty reply brings no body bytes, yet the file has to exist afterwards: creating it cannot
  // depend on the arrival of a first piece.
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "empty.bin"));
  EXPECT_EQ(std::filesystem::file_size(dir.path() / "empty.bin"), 0u);

  // A refused status keeps its body in the error and writes no file.
  request.url = server.url("/missing");
  request.saveTo = dir.path() / "missing.bin";
  auto failure = failureOf(client, request);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->kind(), HttpErrorKind::status);
  EXPECT_EQ(failure->statusCode(), 404);
  EXPECT_EQ(failure->body(), "no such file");
  // Nothing but the two finished files: no temporary left behind.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    names.push_back(entry.path().filename().string());
  }
  // Directory entries come in no particular order, so they are sorted before the comparison.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"empty.bin", "out.bin"}));
}

TEST(HttpClientStream, DownloadIntoABuffer) {
  const std::string content = patterned(3 << 20);
  LoopbackHttpServer server([&](const LoopbackRequest& r) { return fileRoutes(r, content); });
  HttpClient client;
  struct Case {
    std::string path;
    int status;
    std::string buffer;  // what the buffer holds afterwards
    std::string body;    // what stays in the response
  };
  const std::vector<Case> cases = {
      {"/moved", 200, content, ""},
      {"/file", 200, content, ""},
      {"/empty", 200, "", ""},
      // Only a 2xx body goes to the buffer, which is then left alone.
      {"/missing", 404, "left over", "no such file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto request = HttpRequest::make("GET", server.url(c.path));
    request.responseType = ResponseType::bytes;
    // Lets the 404 come back as a response, so that one loop can compare the status, the body and
    // the buffer for all cases.
    request.acceptAnyStatus();
    // The old content tells two outcomes apart: a 2xx reply replaces it, even with an empty body,
    // while an error reply leaves it in place.
    request.bodyInto = std::make_shared<Bytes>(Bytes{'l', 'e', 'f', 't', ' ', 'o', 'v', 'e', 'r'});
    auto response = send(client, request);
    EXPECT_EQ(response.statusCode, c.status);
    EXPECT_EQ(response.body, c.body);
    EXPECT_TRUE(std::string(request.bodyInto->begin(), request.bodyInto->end()) == c.buffer);
    // Room for the announced length is taken at once: the body is never
    // moved to a larger buffer while it arrives.
    if (c.buffer.size() > 1000) EXPECT_EQ(request.bodyInto->capacity(), c.buffer.size());
  }
}

// Keeps what a body sink is handed: the bytes since the last restart, the
// restarts and the pieces; refuses from the `refuseAt`-th piece on. Asks for
// pieces gathered up to `gather` bytes.
struct RecordingSink : ByteSink {
  explicit RecordingSink(std::size_t gather = std::size_t{1} << 20) : gather(gather) {}
  std::size_t gatherUpTo() const override { return gather; }
  // Dropping the bytes here is what lets a repeated attempt start clean. Until the first call the
  // initial text remains, which shows that a refused status never reached the sink.
  void restart(std::optional<std::uint64_t> length) override {
    ++restarts;
    announced = length;
    bytes.clear();
  }
  bool write(const std::uint8_t* data, std::size_t size) override {
    // The count goes up before the comparison, so a refused piece is counted but not stored. With
    // refuseAt at 2 the first piece is kept and the second ends the transfer; the default is too
    // large to be reached.
    if (++pieces >= refuseAt) return false;
    bytes.append(reinterpret_cast<const char*>(data), size);
    largest = std::max(largest, size);
    return true;
  }
  int restarts = 0;
  std::optional<std::uint64_t> announced;
  std::string bytes = "left over";
  std::size_t pieces = 0, largest = 0, refuseAt = SIZE_MAX;
  std::size_t gather;
};

TEST(HttpClientStream, DownloadIntoASink) {
  const std::string content = patterned(3 << 20);
  LoopbackHttpServer server([&](const LoopbackRequest& r) { return fileRoutes(r, content); });
  HttpClient client;
  struct Case {
    std::string path;
    int status;
    int restarts;       // how often the sink began a body
    std::string sunk;   // what the sink holds afterwards
    std::string body;   // what stays in the response
  };
  const std::vector<Case> cases = {
      // Only the last hop of a redirect is the body.
      {"/moved", 200, 1, content, ""},
      {"/file", 200, 1, content, ""},
      {"/empty", 200, 1, "", ""},
      // An error reply keeps its body for the caller's reading of it.
      {"/missing", 404, 0, "left over", "no such file"},
  };
  // curl's pieces as they come, and gathered up to a size.
  for (std::size_t gather : {std::size_t{0}, std::size_t{1} << 20, std::size_t{200'000}}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.path + " gathered to " + std::to_string(gather));
      auto request = HttpRequest::make("GET", server.url(c.path));
      request.responseType = ResponseType::bytes;
      request.acceptAnyStatus();
      // A new sink for each case, since its counters and its initial text are part of what is
      // checked.
      auto sink = std::make_shared<RecordingSink>(gather);
      request.bodySink = sink;
      auto response = send(client, request);
      EXPECT_EQ(response.statusCode, c.status);
      EXPECT_EQ(response.body, c.body);
      EXPECT_EQ(sink->restarts, c.restarts);
      EXPECT_TRUE(sink->bytes == c.sunk);
      if (c.sunk.size() > 1000) {
        // Handed over while it arrives, never gathered whole.
        EXPECT_GT(sink->pieces, 1u);
        EXPECT_LT(sink->largest, c.sunk.size());
        // The length comes from the reply's Content-Length and is passed on with the restart,
        // before the first piece.
        EXPECT_EQ(sink->announced, c.sunk.size());
        // Never more than asked for; a sink that asks for large pieces gets
        // fewer than curl's 16 KiB ones.
        EXPECT_LE(sink->largest, std::max<std::size_t>(gather, 16384));
        // The 3 MiB body makes 192 pieces of 16 KiB. Both gathering sizes must stay below that
        // number; a size of 0 takes curl's pieces as they are and is left out.
        if (gather > 16384) EXPECT_LT(sink->pieces, c.sunk.size() / 16384);
      }
    }
  }

  // A sink that refuses a piece ends the transfer.
  auto request = HttpRequest::make("GET", server.url("/file"));
  auto refusing = std::make_shared<RecordingSink>();
  refusing->refuseAt = 2;
  request.bodySink = refusing;
  auto failure = failureOf(client, request);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->kind(), HttpErrorKind::other);
  EXPECT_NE(std::string(failure->what()).find("refused the body"), std::string::npos) << failure->what();
  // Not transient, so a caller that repeats transient failures does not send this one again.
  EXPECT_FALSE(failure->transient());
}

// A request sent again after its body broke off restarts the sink: it ends
// with the body once, none of the broken attempt's bytes kept.
TEST(HttpClientStream, AResentDownloadRestartsItsSink) {
  // The odd 17 bytes keep the size off a round block. Half of 1048593 is 524296 bytes, which is
  // what the first attempt delivers.
  const std::string content = patterned((1 << 20) + 17);
  std::atomic<int> served{0};
  LoopbackHttpServer server([&](const LoopbackRequest&) {
    LoopbackResponse reply = LoopbackResponse::text(content, 200, "application/octet-stream");
    if (served++ == 0) {
      // The first reply announces the whole file and breaks off halfway.
      reply.headers.emplace_back("Content-Length", std::to_string(content.size()));
      reply.body = content.substr(0, content.size() / 2);
      reply.closeConnection = true;
    }
    return reply;
  });
  HttpClient client;
  int resends = 0;
  client.addInterceptor(makeInterceptor([&](HttpRequest request, HttpChain chain) -> Task<HttpResponse> {
    // The copy has to be taken before proceed, because the request is moved into it and is not
    // usable for a second attempt.
    HttpRequest again = request;
    // co_await is not allowed inside a catch handler, so the error is stored and the second
    // attempt is made after the handler has ended.
    std::optional<HttpError> broken;
    try {
      HttpResponse response = co_await chain.proceed(std::move(request));
      co_return response;
    } catch (const HttpError& e) {
      broken = e;
    }
    // Stops a lasting failure from being repeated. The broken body must count as transient,
    // otherwise the test would end here with that error.
    if (!broken->transient()) throw *broken;
    ++resends;
    HttpResponse response = co_await chain.proceed(std::move(again));
    co_return response;
  }));
  auto request = HttpRequest::make("GET", server.url("/file"));
  auto sink = std::make_shared<RecordingSink>();
  request.bodySink = sink;
  send(client, request);
  EXPECT_EQ(resends, 1);
  // One restart for each attempt. Without the second, the sink would hold the 524296 bytes of the
  // first attempt followed by the whole file.
  EXPECT_EQ(sink->restarts, 2);
  // Compared before the content because a wrong size prints two readable numbers.
  EXPECT_EQ(sink->bytes.size(), content.size());
  EXPECT_TRUE(sink->bytes == content);
}

// ---- time-outs, refusals and cancellation ----

TEST(HttpClientFailure, ConnectAndReceiveTimeouts) {
  test::StalledListener stalled;
  HttpClient client;
  auto connect = HttpRequest::make("GET", stalled.url("/"));
  // Only the connect limit is set for this request, so the time-out has to come from there.
  connect.connectTimeout = 300ms;
  auto failure = failureOf(client, connect);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->kind(), HttpErrorKind::timeout);

  LoopbackHttpServer server([](const LoopbackRequest& r) {
    auto reply = LoopbackResponse::text("late");
    reply.delay = r.path() == "/slow" ? 3000ms : 50ms;
    return reply;
  });
  auto slow = HttpRequest::make("GET", server.url("/slow"));
  // The connection is made at once on loopback, so this longer limit has no part in the outcome;
  // the 300 ms of silence against a reply delayed by 3 s end the request.
  slow.connectTimeout = 2000ms;
  slow.receiveTimeout = 300ms;
  failure = failureOf(client, slow);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->kind(), HttpErrorKind::timeout);

  auto total = HttpRequest::make("GET", server.url("/slow"));
  // The overall limit works without a receive limit set by the request, and is reported as the
  // same kind.
  total.totalTimeout = 300ms;
  failure = failureOf(client, total);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->kind(), HttpErrorKind::timeout);

  // A reply within the receive time-out passes.
  auto quick = HttpRequest::make("GET", server.url("/quick"));
  quick.responseType = ResponseType::plain;
  quick.receiveTimeout = 2000ms;
  EXPECT_EQ(send(client, quick).text(), "late");
}

TEST(HttpClientFailure, RefusedConnectionAndDroppedReply) {
  test::ClosedPort closed;
  const std::uint16_t closedPort = closed.port();
  HttpClient client;
  auto failure = failureOf(client, HttpRequest::make("GET", "http://127.0.0.1:" +
                                                                 std::to_string(closedPort) + "/"));
  ASSERT_TRUE(failure);
  // Nothing listens on the port, so the failure belongs to the connection phase. The dropped reply
  // further down comes after a successful connect and is therefore of the kind other.
  EXPECT_EQ(failure->kind(), HttpErrorKind::connect);

  LoopbackHttpServer server([](const LoopbackRequest&) {
    LoopbackResponse r;
    r.dropWithoutReply = true;
    return r;
  });
  failure = failureOf(client, HttpRequest::make("GET", server.url("/")));
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->kind(), HttpErrorKind::other);
  // No status line arrived, which is reported as 0. This is the client's first connection to that
  // server, so curl has no reused connection to blame and does not send the request again by
  // itself.
  EXPECT_EQ(failure->statusCode(), 0);
}

// A failed name lookup leaves descriptors behind that curl closes itself; the
// next request's socket may get the same number. Each later request must be
// served at once, not after its connect time-out (which would fail it here).
TEST(HttpClientFailure, ARequestAfterAFailedNameLookupIsServed) {
  LoopbackHttpServer server(okHandler);
  HttpClient client;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Names under .invalid are reserved and do not resolve, so the failure does not depend on a
    // real host being absent.
    auto lookup = HttpRequest::make("GET", "http://nonexistent.invalid/config.json");
    lookup.connectTimeout = 20s;
    auto failure = failureOf(client, lookup);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind(), HttpErrorKind::connect);

    auto next = HttpRequest::make("GET", server.url("/after"));
    next.responseType = ResponseType::plain;
    next.connectTimeout = 20s;
    next.receiveTimeout = 20s;
    auto second = failureOf(client, next);
    // The message is evaluated just when the check fails, that is when there is an error to read,
    // so an empty optional is not dereferenced.
    EXPECT_FALSE(second) << second->what();
  }
  // One request per round: the failed lookups never reach this server.
  EXPECT_EQ(server.requestCount(), 3u);
}

TEST(HttpClientFailure, Cancellation) {
  using namespace boost::asio::experimental::awaitable_operators;
  // Replies to /slow wait at the gate: a cancellation is known to come while
  // the transfer is under way, after the server has the request.
  auto gate = std::make_shared<test::LoopbackGate>();
  LoopbackHttpServer server([gate](const LoopbackRequest& r) {
    auto reply = LoopbackResponse::text("late");
    if (r.path() == "/slow") reply.holdUntil = gate;
    return reply;
  });
  HttpClient client;

  // A token cancelled from another thread while the reply is awaited.
  HttpCancelToken token;
  auto request = HttpRequest::make("GET", server.url("/slow"));
  // The request and the thread each hold a copy of the token, so cancelling works only if copies
  // share one state.
  request.cancelToken = token;
  std::thread canceller([token, gate]() mutable {
    while (gate->arrived() < 1) std::this_thread::yield();
    token.cancel();
  });
  auto failure = failureOf(client, request);
  // Joined before the assertion, because a failed ASSERT returns from the test, and destroying a
  // thread that is still joinable ends the process.
  canceller.join();
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->kind(), HttpErrorKind::cancelled);
  EXPECT_EQ(gate->arrived(), 1u);

  // A token cancelled before the request never reaches the server.
  server.clearRequests();
  // The same request is used again with its token, which is cancelled by now; a token does not
  // become usable again through a new send.
  request.url = server.url("/fast");
  failure = failureOf(client, request);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->kind(), HttpErrorKind::cancelled);
  EXPECT_EQ(server.requestCount(), 0u);

  // Cancelling the awaiting coroutine (here: losing a race to the moment the
  // server holds the request) aborts the transfer.
  auto winner = test::run([&]() -> Task<std::size_t> {
    // The gate still counts the first cancelled request, so this one is the second arrival. When
    // the wait completes, the operator cancels the other side, and index 1 names the wait as the
    // winner.
    auto result = co_await (client.send(HttpRequest::make("GET", server.url("/slow"))) ||
                            test::waitUntil([&] { return gate->arrived() == 2; }));
    co_return result.index();
  });
  EXPECT_EQ(winner, 1u);

  // The client keeps working afterwards.
  auto after = HttpRequest::make("GET", server.url("/fast"));
  after.responseType = ResponseType::plain;
  EXPECT_EQ(send(client, after).text(), "late");
  // Releases the replies that are still held, so the server is not left with waiting handlers when
  // it is destroyed.
  gate->open();
}

TEST(HttpClientFailure, ErrorTextHoldsNoQueryAndNoHeaderValues) {
  LoopbackHttpServer server([](const LoopbackRequest& r) {
    auto reply = LoopbackResponse::text("body-SECRET-5", 500);
    reply.headers.emplace_back("X-Server-Token", "SECRET-6");
    if (r.path() == "/slow/x") reply.delay = 3000ms;
    return reply;
  });
  HttpClient client;
  // Each place that holds a value to keep out of the text has its own number, from 1 to 7. The
  // common word lets one search cover them all, and the number tells which one got through.
  std::string base = "/path/x?token=SECRET-1&sig=SECRET-2";
  auto make = [&](const std::string& path) {
    auto r = HttpRequest::make("GET", path);
    r.headers.add("Authorization", "Bearer SECRET-3");
    r.headers.add("X-Api-Key", "SECRET-4");
    return r;
  };
  test::ClosedPort closed;
  const std::uint16_t closedPort = closed.port();
  auto status = make(server.url(base));
  auto refused = make("http://127.0.0.1:" + std::to_string(closedPort) + base);
  auto timeout = make(server.url("/slow/x?token=SECRET-1"));
  timeout.receiveTimeout = 200ms;
  auto invalid = make(server.url(base));
  // The line break makes the header invalid, so the request is refused while its value is at hand
  // for the message.
  invalid.headers.add("X-Bad", "SECRET-7\r\n");
  struct Case {
    HttpRequest request;
    HttpErrorKind kind;
    std::string prefix;
  };
  std::string origin = server.origin();
  // One case for each kind of message. Method, origin and path stay in the text so that a failure
  // can be located; the query is cut off even where the path before it is printed.
  std::vector<Case> cases = {
      {status, HttpErrorKind::status, "HTTP GET " + origin + "/path/x failed: status 500"},
      {refused, HttpErrorKind::connect,
       "HTTP GET http://127.0.0.1:" + std::to_string(closedPort) + "/path/x failed: connection failed"},
      {timeout, HttpErrorKind::timeout, "HTTP GET " + origin + "/slow/x failed: timed out"},
      {invalid, HttpErrorKind::other, "HTTP GET " + origin + "/path/x failed: error"},
  };
  for (auto& c : cases) {
    auto failure = failureOf(client, c.request);
    ASSERT_TRUE(failure);
    std::string text = failure->what();
    SCOPED_TRACE(text);
    EXPECT_EQ(failure->kind(), c.kind);
    EXPECT_TRUE(text.starts_with(c.prefix));
    EXPECT_EQ(text.find("SECRET"), std::string::npos);
    EXPECT_EQ(failure->toString(), text);
  }
  // The reply itself stays available to callers.
  auto failure = failureOf(client, status);
  // The text leaves these out, but the error's accessors still give them, as the caller may need
  // the reply to decide what to do.
  EXPECT_EQ(failure->headers().get("x-server-token"), "SECRET-6");
  EXPECT_EQ(failure->body(), "body-SECRET-5");
}

// openssl's own test server (-www) for one connection, with the given
// certificate and key; `port` is empty when it did not start.
struct TlsTestServer {
  // Port 0 lets the system choose a free port, so tests running side by side do not collide. The
  // server ends after one connection, and timeout ends it after 60 s if none is made.
  TlsTestServer(const std::string& cert, const std::string& key) {
    std::string serve = "timeout 60 openssl s_server -accept 127.0.0.1:0 -naccept 1 -www -cert " + cert +
                        " -key " + key + " 2>&1";
    out = ::popen(serve.c_str(), "r");
    if (!out) return;
    char line[256];
    // Reads until the line that reports the address, which also means that the server is
    // listening. If openssl exits first, the pipe ends, the loop stops and port stays empty.
    while (port.empty() && std::fgets(line, sizeof line, out)) {
      std::string_view text(line);
      // The text after the last colon still has the line break, as in "41873\n"; the loop that
      // follows removes everything after the last digit.
      if (text.starts_with("ACCEPT ")) port = std::string(text.substr(text.rfind(':') + 1));
    }
    while (!port.empty() && !std::isdigit(static_cast<unsigned char>(port.back()))) port.pop_back();
  }
  ~TlsTestServer() {
    // Waits for the process to end, which it does after its single connection or when the 60 s
    // have passed.
    if (out) ::pclose(out);
  }
  std::string url() const { return "https://127.0.0.1:" + port + "/"; }
  std::FILE* out = nullptr;
  std::string port;
};

// A failed ASSERT leaves this helper, not the calling test. The test goes on and is marked as
// failed; where a certificate is missing, its check for an empty port then ends it.
void runOrFail(const std::string& command) {
  ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
}

TEST(HttpClientFailure, UntrustedCertificateIsRefused) {
  // A fresh self-signed certificate: curl must refuse it, since verification
  // cannot be switched off.
  VELLARI_REQUIRE_TOOL("openssl");
  test::TempDir dir;
  auto cert = (dir.path() / "cert.pem").string();
  auto key = (dir.path() / "key.pem").string();
  // -nodes leaves the key without a passphrase, since the server could not ask for one here.
  runOrFail("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
            "-subj /CN=127.0.0.1 -days 1 -keyout " + key + " -out " + cert);
  TlsTestServer server(cert, key);
  ASSERT_FALSE(server.port.empty());
  HttpClient client;
  auto failure = failureOf(client, HttpRequest::make("GET", server.url()));
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->kind(), HttpErrorKind::connect);
  // A closed port gives the same kind, so the message is checked to make sure that the certificate
  // caused the failure.
  EXPECT_NE(failure->message().find("certificate"), std::string::npos) << failure->message();
}

TEST(HttpClientFailure, CertificateForAnotherHostNameIsRefused) {
  // A throwaway authority that the client trusts, and two certificates from
  // it: one for the address the client connects to, one for another name.
  VELLARI_REQUIRE_TOOL("openssl");
  test::TempDir dir;
  auto at = [&](const char* name) { return (dir.path() / name).string(); };
  const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
  runOrFail("openssl req -x509" + ec + "-subj /CN=vellari-test-ca -days 1 -keyout " + at("ca.key") +
            " -out " + at("ca.pem") +
            " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign");
  // Makes a key and a signing request, then has the authority sign it. The host name goes in
  // through an extension file, because that is where x509 -req takes the subjectAltName from here.
  auto issue = [&](const std::string& name, const std::string& altName) {
    writeFile(at((name + ".ext").c_str()), "subjectAltName=" + altName + "\n");
    runOrFail("openssl req" + ec + "-subj /CN=" + name + " -keyout " + at((name + ".key").c_str()) + " -out " +
              at((name + ".csr").c_str()));
    runOrFail("openssl x509 -req -days 1 -in " + at((name + ".csr").c_str()) + " -CA " + at("ca.pem") +
              " -CAkey " + at("ca.key") + " -CAcreateserial -extfile " + at((name + ".ext").c_str()) +
              " -out " + at((name + ".pem").c_str()));
  };
  issue("loopback", "IP:127.0.0.1");
  issue("other", "DNS:other.example");
  // The setting is not tied to a client object, so it could affect later tests. Reset clears it on
  // every way out of this test, a failed ASSERT included.
  detail::setTrustedCaFileForTests(at("ca.pem"));
  struct Reset {
    ~Reset() { detail::setTrustedCaFileForTests({}); }
  } reset;
  HttpClient client;

  // The certificate for the address is accepted: the authority is trusted.
  {
    // Each server takes one connection, hence one server per certificate. The inner scope ends
    // this one before the second starts.
    TlsTestServer right(at("loopback.pem"), at("loopback.key"));
    ASSERT_FALSE(right.port.empty());
    auto request = HttpRequest::make("GET", right.url());
    request.responseType = ResponseType::plain;
    // This success gives the refusal below its meaning: the authority is accepted, so the name is
    // what remains to be refused.
    EXPECT_EQ(send(client, request).statusCode, 200);
  }
  // The same authority's certificate for another name is not.
  TlsTestServer wrong(at("other.pem"), at("other.key"));
  ASSERT_FALSE(wrong.port.empty());
  auto failure = failureOf(client, HttpRequest::make("GET", wrong.url()));
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->kind(), HttpErrorKind::connect);
  EXPECT_NE(failure->message().find("certificate"), std::string::npos) << failure->message();
}

TEST(HttpClientFailure, ATransferStallingInTheBodyTimesOut) {
  LoopbackHttpServer server([](const LoopbackRequest&) {
    // The status, the headers and 1000 of the 100000 bytes arrive and then nothing more, so the
    // limit has to hold in the middle of a body and not just while waiting for the reply to begin.
    auto reply = LoopbackResponse::text(patterned(100000));
    reply.stallAfterBodyBytes = 1000;
    return reply;
  });
  HttpClient client;
  auto request = HttpRequest::make("GET", server.url("/stall"));
  request.responseType = ResponseType::plain;
  request.receiveTimeout = 300ms;
  // The minute is a guard against hanging, far beyond the time-out. The
  // race ends with the first side that completes without an exception, so
  // the transfer's failure is caught inside its own side.
  auto outcome = test::run([&]() -> Task<std::optional<HttpError>> {
    using namespace boost::asio::experimental::awaitable_operators;
    auto transfer = [&]() -> Task<std::optional<HttpError>> {
      try {
        co_await client.send(request);
        ADD_FAILURE() << "the stalled transfer succeeded";
      } catch (const HttpError& e) {
        co_return e;
      }
      co_return std::nullopt;
    };
    auto raced = co_await (transfer() || sleepFor(60s));
    // Index 1 is the sleep, which means that the transfer was still hanging after a minute.
    if (raced.index() == 1) {
      ADD_FAILURE() << "the stalled transfer never timed out";
      co_return std::nullopt;
    }
    co_return std::get<0>(raced);
  });
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->kind(), HttpErrorKind::timeout);
}

// The receive time-out ends silence only: a transfer that takes several
// times the limit but never pauses that long goes through, in both
// directions (a body sent from memory gives curl no read callback to show
// that it moves).
TEST(HttpClientFailure, ASlowTransferThatKeepsMovingIsNotCut) {
  const std::string body = patterned(160 * 1024);
  LoopbackHttpServer trickling([&](const LoopbackRequest&) {
    auto reply = LoopbackResponse::text(body);
    reply.trickleBytes = 4096;
    reply.trickleEvery = 30ms;  // 40 pieces: about 1.2 s in all
    return reply;
  });
  HttpClient client;
  auto download = HttpRequest::make("GET", trickling.url("/slow"));
  download.responseType = ResponseType::plain;
  // Over ten times the 30 ms between two pieces, yet a third of the whole duration: a limit on the
  // total time would cut this transfer, one on silence does not.
  download.receiveTimeout = 400ms;
  EXPECT_EQ(send(client, download).text(), body);

  test::LoopbackServerOptions slowReader;
  // The pause comes between the server's reads, which slows the sender down once the socket
  // buffers are full.
  slowReader.pauseBetweenBodyReads = 3ms;
  LoopbackHttpServer taking([](const LoopbackRequest& r) { return LoopbackResponse::text(std::to_string(r.body.size())); },
                            slowReader);
  auto upload = HttpRequest::make("PUT", taking.url("/upload"));
  upload.setBytes(patterned(32 << 20));  // 512 reads of 64 KiB: about 1.6 s in all
  upload.responseType = ResponseType::plain;
  upload.receiveTimeout = 1000ms;
  // Taken right before the upload, so the elapsed time shows whether the transfer really ran
  // longer than its 1 s limit.
  auto started = std::chrono::steady_clock::now();

  auto failure = failureOf(client, upload);
  EXPECT_FALSE(failure) << failure->toString();
  // Only meaningful when the upload outlasted the limit.
  EXPECT_GT(std::chrono::steady_clock::now() - started, 1000ms);
}

// Proxy variables of the environment never reroute the app's requests.
TEST(HttpClientWire, ProxyVariablesAreIgnored) {
  LoopbackHttpServer proxy(okHandler);
  LoopbackHttpServer server(okHandler);
  const std::vector<std::string> names = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                          "all_proxy", "ALL_PROXY"};
  // Holds the former values, with nullopt for a variable that was not set, so that it can be
  // removed again and not left behind as an empty one.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  for (const auto& n : names) {
    const char* v = std::getenv(n.c_str());
    saved.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
    setenv(n.c_str(), proxy.origin().c_str(), 1);
  }
  for (const char* n : {"no_proxy", "NO_PROXY"}) {
    const char* v = std::getenv(n);
    saved.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
    unsetenv(n);
  }
  // Created after the variables are set, so that reading them at construction would show up as
  // well as reading them for each request.
  HttpClient client;
  auto request = HttpRequest::make("GET", server.url("/direct"));
  request.responseType = ResponseType::plain;
  auto response = send(client, request);
  // The environment is put back before the expectations are checked.
  for (const auto& [n, v] : saved) {
    if (v) setenv(n.c_str(), v->c_str(), 1);
    else unsetenv(n.c_str());
  }
  EXPECT_EQ(response.text(), "ok");
  EXPECT_EQ(server.requestCount(), 1u);
  EXPECT_EQ(proxy.requestCount(), 0u);
}

// ---- redirects ----

TEST(HttpClientRedirect, FollowedForGetAndHeadOnly) {
  LoopbackHttpServer server([](const LoopbackRequest& r) {
    if (r.path() == "/final") return LoopbackResponse::text("final:" + r.method);
    if (r.path() == "/loop") return LoopbackResponse::redirect(302, "/loop");
    if (r.path() == "/ftp") return LoopbackResponse::redirect(302, "ftp://127.0.0.1/x");
    // The query holds the status to answer with, so /start?307 redirects with 307 and one handler
    // serves the whole table.
    int status = std::stoi(r.query());
    return LoopbackResponse::redirect(status, "/final");
  });
  HttpClient client;
  struct Case {
    std::string method;
    int status;
    bool followed;
  };
  const std::vector<Case> cases = {
      {"GET", 301, true},   {"GET", 302, true},   {"GET", 303, true},  {"GET", 307, true},
      {"GET", 308, true},   {"HEAD", 302, true},  {"POST", 302, false}, {"POST", 303, false},
      {"PUT", 307, false},  {"DELETE", 301, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + std::to_string(c.status));
    auto request = HttpRequest::make(c.method, server.url("/start?" + std::to_string(c.status)));
    request.responseType = ResponseType::plain;
    // An unfollowed redirect is a refused status by default; accepting it here lets the response
    // itself be compared.
    request.acceptAnyStatus();
    auto response = send(client, request);
    if (c.followed) {
      EXPECT_EQ(response.statusCode, 200);
      EXPECT_EQ(response.redirectCount, 1);
      // The response names the address that finally answered, not the one requested.
      EXPECT_EQ(response.url, server.url("/final"));
      // A reply to HEAD has no body, so the text is compared for GET alone. It also shows that the
      // method was kept through the redirect.
      if (c.method == "GET") {
        EXPECT_EQ(response.text(), "final:GET");
      }
    } else {
      EXPECT_EQ(response.statusCode, c.status);
      EXPECT_EQ(response.redirectCount, 0);
    }
  }
  // An unfollowed redirect is a refused status by default.
  auto post = failureOf(client, HttpRequest::make("POST", server.url("/start?302")));
  ASSERT_TRUE(post);
  EXPECT_EQ(post->statusCode(), 302);

  auto loop = failureOf(client, HttpRequest::make("GET", server.url("/loop")));
  ASSERT_TRUE(loop);
  EXPECT_EQ(loop->kind(), HttpErrorKind::other);
  // Following ends at the redirect limit, and the status of the last redirect is kept in the
  // error.
  EXPECT_EQ(loop->statusCode(), 302);
  auto ftp = failureOf(client, HttpRequest::make("GET", server.url("/ftp")));
  ASSERT_TRUE(ftp);
  // A followed redirect must pass the same limit on schemes as a caller's address: ftp fails even
  // for GET.
  EXPECT_EQ(ftp->kind(), HttpErrorKind::other);
}

TEST(HttpClientRedirect, CredentialsStayWithTheirOrigin) {
  LoopbackHttpServer other(okHandler);
  std::string home;  // set once `server` has a port
  // Runs on its own port and so counts as a foreign origin, although what it does is send the
  // request back to the first server.
  LoopbackHttpServer bouncer([&](const LoopbackRequest&) {
    return LoopbackResponse::redirect(302, home + "/landing");
  });
  LoopbackHttpServer server([&](const LoopbackRequest& r) {
    if (r.path() == "/same") return LoopbackResponse::redirect(302, "/landing");
    if (r.path() == "/same-absolute") return LoopbackResponse::redirect(307, home + "/landing");
    if (r.path() == "/to-localhost") {
      return LoopbackResponse::redirect(302, "http://localhost:" + std::to_string(other.port()) + "/landing");
    }
    if (r.path() == "/to-port") return LoopbackResponse::redirect(302, other.url("/landing"));
    if (r.path() == "/away-and-back") return LoopbackResponse::redirect(302, bouncer.url("/bounce"));
    return LoopbackResponse::text("landed");
  });
  // Both handlers hold a reference to this string, so it has to be filled before the first request
  // is sent.
  home = server.origin();
  HttpClient client;
  auto withCredentials = [](std::string url) {
    auto r = HttpRequest::make("GET", std::move(url));
    r.responseType = ResponseType::plain;
    r.headers.add("Authorization", "Bearer token");
    r.headers.add("Proxy-Authorization", "Basic cHJveHk6c2VjcmV0");
    r.headers.add("Cookie", "session=1");
    // An overridden Host names a service at the first origin, so it is treated like the
    // credentials. X-Keep is the counterpart: an ordinary header that has to survive every
    // redirect.
    r.headers.add("Host", "service.example");
    r.headers.add("X-Keep", "yes");
    return r;
  };
  struct Case {
    std::string start;
    LoopbackHttpServer* landing;
    bool credentialsKept;
  };
  const std::vector<Case> cases = {
      {"/same", &server, true},
      {"/same-absolute", &server, true},
      {"/to-localhost", &other, false},  // localhost is another host than 127.0.0.1
      {"/to-port", &other, false},       // same host, another port
      {"/away-and-back", &server, false},  // once dropped, they do not come back
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start);
    server.clearRequests();
    other.clearRequests();
    send(client, withCredentials(server.url(c.start)));
    // The landing server may also have recorded the starting request, so the last entry is the one
    // to look at.
    auto seen = c.landing->requests();
    ASSERT_FALSE(seen.empty());
    const auto& landed = seen.back();
    EXPECT_EQ(landed.path(), "/landing");
    EXPECT_EQ(landed.hasHeader("Authorization"), c.credentialsKept);
    EXPECT_EQ(landed.hasHeader("Proxy-Authorization"), c.credentialsKept);
    EXPECT_EQ(landed.hasHeader("Cookie"), c.credentialsKept);
    // When the override is dropped, the server sees its real address here, so the comparison turns
    // false together with the credential checks.
    EXPECT_EQ(landed.header("Host") == "service.example", c.credentialsKept) << landed.header("Host").value_or("");
    EXPECT_EQ(landed.header("X-Keep"), "yes");
  }
}

// A chain of exactly the limit's number of redirects is followed; one more
// fails, with the last redirect attached.
TEST(HttpClientRedirect, TheLimitsBoundary) {
  LoopbackHttpServer server([](const LoopbackRequest& r) {
    // The query counts the redirects that are left: /hop?2 leads to /hop?1 and then to /hop?0,
    // which answers. A start at n therefore gives n redirects and n + 1 requests.
    int left = std::stoi(r.query());
    if (left == 0) return LoopbackResponse::text("end");
    return LoopbackResponse::redirect(302, "/hop?" + std::to_string(left - 1));
  });
  HttpClient client;
  struct Case {
    std::optional<int> limit;  // nullopt: the default
    int hops;
    bool followed;
  };
  // Each limit is tried at its exact value and one above. A limit of 0 still allows a direct
  // reply, and the pair without a limit fixes the default at 5.
  const std::vector<Case> cases = {
      {3, 3, true}, {3, 4, false}, {0, 0, true}, {0, 1, false}, {std::nullopt, 5, true}, {std::nullopt, 6, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("limit " + (c.limit ? std::to_string(*c.limit) : std::string("default")) + ", hops " +
                 std::to_string(c.hops));
    auto request = HttpRequest::make("GET", server.url("/hop?" + std::to_string(c.hops)));
    request.responseType = ResponseType::plain;
    if (c.limit) request.maxRedirects = *c.limit;
    server.clearRequests();
    if (c.followed) {
      auto response = send(client, request);
      EXPECT_EQ(response.text(), "end");
      EXPECT_EQ(response.redirectCount, c.hops);
    } else {
      auto failure = failureOf(client, request);
      ASSERT_TRUE(failure);
      EXPECT_EQ(failure->kind(), HttpErrorKind::other);
      EXPECT_EQ(failure->statusCode(), 302);
      EXPECT_NE(failure->message().find("too many redirects"), std::string::npos) << failure->message();
    }
    // Counts the first request plus the redirects followed. With limit 3 and 4 hops that is min(4,
    // 3) + 1 = 4: the fourth redirect is received but its target is not requested.
    EXPECT_EQ(server.requestCount(), static_cast<std::size_t>(std::min(c.hops, c.limit.value_or(5)) + 1));
  }
}

// ---- interceptors ----

// Adds the current token; on an envelope code 1003 refreshes once and sends
// the request again through the whole chain, marked so that it is not
// refreshed twice.
class TokenInterceptor : public HttpInterceptor {
 public:
  explicit TokenInterceptor(std::string token) : token_(std::move(token)) {}
  Task<HttpResponse> intercept(HttpRequest request, HttpChain chain) override {
    // set replaces an earlier value, so a request that comes through again carries the current
    // token and not two Authorization headers.
    if (!request.flag("skipAuth")) request.headers.set("Authorization", "Bearer " + token_);
    // Taken before the move into proceed. It already has the old token, which the second pass
    // through this method overwrites.
    HttpRequest retry = request;
    auto response = co_await chain.proceed(std::move(request));
    auto body = response.json();
    // The type is checked first because value() throws on anything but an object, and a missing
    // code counts as 0, meaning no refresh.
    if (body.is_object() && body.value("code", 0) == 1003 && !retry.flag("skipRefresh")) {
      ++refreshes;
      token_ = "new";
      retry.extra = Json{{"skipRefresh", true}};
      // resend enters the chain at its start, so this same method runs again for the copy. The
      // mark set above makes that inner call return whatever it gets.
      auto again = co_await chain.resend(std::move(retry));
      co_return again;
    }
    co_return response;
  }
  int refreshes = 0;

 private:
  std::string token_;
};

TEST(HttpClientInterceptor, RefreshesOnceAndResends) {
  LoopbackHttpServer server([](const LoopbackRequest& r) {
    if (r.header("Authorization") == "Bearer new") return LoopbackResponse::json(R"({"code":0,"data":"ok"})");
    return LoopbackResponse::json(R"({"code":1003})");
  });
  HttpClient client;
  auto tokens = std::make_shared<TokenInterceptor>("old");
  client.addInterceptor(tokens);
  // A second interceptor that unwraps the envelope's data.
  client.addInterceptor(makeInterceptor([](HttpRequest request, HttpChain chain) -> Task<HttpResponse> {
    auto response = co_await chain.proceed(std::move(request));
    // A missing code reads as -1 here, so a reply without one is not taken for a success and keeps
    // its data.
    auto body = response.json();
    if (body.value("code", -1) == 0) response.data = body["data"];
    co_return response;
  }));
  auto request = HttpRequest::make("POST", server.url("/api/thing"));
  request.setJson({{"x", 1}});
  auto response = send(client, request);
  EXPECT_EQ(response.data, Json("ok"));
  EXPECT_EQ(tokens->refreshes, 1);
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer old");
  EXPECT_EQ(seen[1].header("Authorization"), "Bearer new");
  // The body was part of the copy, so the second request is complete although the first one was
  // moved away.
  EXPECT_EQ(seen[1].body, R"({"x":1})");

  // A refresh that does not help is not repeated.
  LoopbackHttpServer stubborn([](const LoopbackRequest&) { return LoopbackResponse::json(R"({"code":1003})"); });
  // The test keeps its own pointer to the interceptor, which lets it reset and read the counter
  // while the client is using it.
  tokens->refreshes = 0;
  auto stuck = send(client, HttpRequest::make("GET", stubborn.url("/")));
  EXPECT_EQ(stuck.json()["code"], 1003);
  EXPECT_EQ(tokens->refreshes, 1);
  // The original and one resend: the marked request got 1003 as well and was handed back
  // unchanged.
  EXPECT_EQ(stubborn.requestCount(), 2u);
}

TEST(HttpClientInterceptor, OrderErrorsAndResendLimit) {
  LoopbackHttpServer server([](const LoopbackRequest& r) {
    return LoopbackResponse::text("nope", r.path() == "/fail" ? 503 : 200);
  });
  HttpClient client;
  std::vector<std::string> calls;
  for (std::string name : {"first", "second"}) {
    // The name is captured by value because the loop variable is gone when the interceptor runs;
    // calls outlives the client's use of it and is shared by reference.
    client.addInterceptor(makeInterceptor([name, &calls](HttpRequest request, HttpChain chain) -> Task<HttpResponse> {
      calls.push_back(name + ":" + request.extra.value("tag", ""));
      request.headers.add("X-Seen-By", name);
      try {
        auto response = co_await chain.proceed(std::move(request));
        co_return response;
      } catch (const HttpError& e) {
        calls.push_back(name + " saw " + std::to_string(e.statusCode()));
        // Rethrowing passes the same error outwards, so the interceptor added before this one sees
        // it too.
        throw;
      }
    }));
  }
  auto request = HttpRequest::make("GET", server.url("/fail"));
  request.extra["tag"] = "t";
  auto failure = failureOf(client, request);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->statusCode(), 503);
  // The first one added is the outermost: requests pass in the order of adding and errors come
  // back in reverse. Both see the tag, so extra travels along the chain.
  EXPECT_EQ(calls, (std::vector<std::string>{"first:t", "second:t", "second saw 503", "first saw 503"}));
  auto seen = server.requests().at(0);
  // Both interceptors used add, so the header appears twice. The tag in extra is not among the
  // headers sent.
  EXPECT_EQ(seen.headerNames(), (std::vector<std::string>{"host", "x-seen-by", "x-seen-by"}));

  // An interceptor that always resends is stopped.
  HttpClient looping;
  // Each resend starts at this interceptor again, so the chain would go on without end; a limit
  // turns it into an error.
  looping.addInterceptor(makeInterceptor([](HttpRequest request, HttpChain chain) -> Task<HttpResponse> {
    auto response = co_await chain.resend(std::move(request));
    co_return response;
  }));
  auto loop = failureOf(looping, HttpRequest::make("GET", server.url("/")));
  ASSERT_TRUE(loop);
  EXPECT_EQ(loop->kind(), HttpErrorKind::other);
}

// ---- the loop ----

TEST(HttpClientLoop, ManyConcurrentRequestsComplete) {
  LoopbackHttpServer server([&](const LoopbackRequest& r) {
    auto reply = LoopbackResponse::text(r.target);
    // Keeps each request open long enough for the others to start, so that they overlap.
    reply.delay = 50ms;
    return reply;
  });
  HttpClient client;
  constexpr int kRequests = 50;
  auto bodies = test::run([&]() -> Task<std::vector<std::string>> {
    auto exec = co_await asio::this_coro::executor;
    using Op = decltype(asio::co_spawn(exec, client.send({}), asio::deferred));
    // A deferred operation does not run until it is awaited, so the loop just collects them and
    // the group below starts them together.
    std::vector<Op> ops;
    for (int i = 0; i < kRequests; ++i) {
      auto request = HttpRequest::make("GET", server.url("/n/" + std::to_string(i)));
      request.responseType = ResponseType::plain;
      ops.push_back(asio::co_spawn(exec, client.send(std::move(request)), asio::deferred));
    }
    // order lists the operations as they finished, while errors and responses are indexed in the
    // order of ops. Waiting for all means that one failure does not cancel the rest.
    auto [order, errors, responses] =
        co_await asio::experimental::make_parallel_group(std::move(ops))
            .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    std::vector<std::string> out;
    for (std::size_t i = 0; i < responses.size(); ++i) {
      out.push_back(errors[i] ? "error" : responses[i].text());
    }
    co_return out;
  });
  ASSERT_EQ(bodies.size(), static_cast<std::size_t>(kRequests));
  // Each reply repeats its own target, so a response handed to the wrong request would show as a
  // different number.
  for (int i = 0; i < kRequests; ++i) EXPECT_EQ(bodies[i], "/n/" + std::to_string(i));
  // They ran side by side: one kept-alive connection would have served them
  // one after the other.
  EXPECT_GT(server.connectionCount(), 1u);

  // Sequential requests reuse one kept-alive connection.
  LoopbackHttpServer keepAlive(okHandler);
  for (int i = 0; i < 3; ++i) send(client, HttpRequest::make("GET", keepAlive.url("/k")));
  EXPECT_EQ(keepAlive.connectionCount(), 1u);
}

}  // namespace
}  // namespace vellari
