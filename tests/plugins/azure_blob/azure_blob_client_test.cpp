// The Azure Blob client's addressing, listing and block uploads, against a
// loopback peer that answers from a script. Shared Key itself is checked by
// azurite (azure_blob_conformance_test.cpp).
#include "plugins/azure_blob/azure_blob_channel.h"
#include "support/core/fake_scripted_http_server.h"
#include "support/test_env.h"
#include "utils/clock.h"
#include "utils/exception.h"

#include <gtest/gtest.h>

#include <fstream>

namespace vellari {
namespace {

// The smallest complete configuration. Tests add their own keys through with(), mostly an endpoint
// that leads to the loopback peer.
Json azureConfig() {
  return {{"accountName", "acct"}, {"accountKey", "c2VjcmV0LWtleQ=="}, {"container", "ctr"}};
}

using test::with;

// Only builds addresses and sends nothing. The second constructor argument takes the place of the
// public domain, so account "acct" without an endpoint becomes acct.blob.test.
TEST(AzureBlobAddressing, RequestAddressHostAndPath) {
  struct Case {
    const char* name;
    Json config;
    std::string key;
    std::string uri;
    std::string hostHeader;
  };
  // A host without a scheme gets https, and its base path stays in front of the container:
  // "dev.test:10000/devstore/" with key "k" gives /devstore/ctr/k. The host header then carries
  // the port but not the path.
  const Case cases[] = {
      {"the account's public host over http", with(azureConfig(), {{"scheme", "http"}}), "k",
       "http://acct.blob.test/ctr/k", "acct.blob.test"},
      {"an endpoint without scheme, with port and base path",
       with(azureConfig(), {{"host", "dev.test:10000/devstore/"}}), "k", "https://dev.test:10000/devstore/ctr/k",
       "dev.test:10000"},
      {"a named default port is kept", with(azureConfig(), {{"endpoint", "https://dev.test:443"}}), "k",
       "https://dev.test:443/ctr/k", "dev.test:443"},
      {"a leading slash and a blank", with(azureConfig(), {{"endpoint", "http://dev.test"}}), "/a b/c+d.json",
       "http://dev.test/ctr/a%20b/c%2Bd.json", "dev.test"},
      {"the container itself", with(azureConfig(), {{"endpoint", "http://dev.test/"}}), "", "http://dev.test/ctr",
       "dev.test"},
      {"aliases", Json{{"storageAccount", "acc2"}, {"key", "a2V5"}, {"bucket", "b"}}, "k",
       "https://acc2.blob.test/b/k", "acc2.blob.test"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AzureBlobStorageClient client(c.config, ".blob.test");
    // In the key "/a b/c+d.json" the leading slash is dropped, the blank becomes %20 and the plus
    // %2B, while the inner slash stays a separator. An empty key yields the container's address
    // with no slash at its end.
    EXPECT_EQ(client.buildRequestUri(c.key, {}), c.uri);
    EXPECT_EQ(client.hostHeader(), c.hostHeader);
  }
}

TEST(AzureBlobAddressing, MissingKeysNameTheirAliases) {
  // Turns a constructor's failure into text. A constructor that succeeds returns "no failure", so
  // the comparison shows what happened.
  auto message = [](auto fn) {
    try {
      fn();
    } catch (const ConfigStateError& e) {
      return e.message();
    }
    return std::string("no failure");
  };
  // A name of blanks counts as missing. The key is absent as well, yet the message names only the
  // account: the first missing field ends the check.
  EXPECT_EQ(message([] { AzureBlobStorageClient(Json{{"accountName", " "}, {"container", "c"}}); }),
            "Azure Blob config missing required fields: accountName/account/storageAccount");
  EXPECT_EQ(message([] { AzureBlobStorageClient(Json{{"accountName", "a"}, {"container", "c"}}); }),
            "Azure Blob config missing required fields: accountKey/accessKeySecret/secretKey/key");
  // The alias "key" alone satisfies the requirement that failed just above.
  EXPECT_EQ(AzureBlobStorageClient(Json{{"accountName", "a"}, {"container", "c"}, {"key", "k"}}).options().apiVersion,
            "2023-11-03");
}

TEST(AzureBlobClient, ListingPagesByMarkerAndSendsNoEmptyPrefix) {
  test::FakeScriptedHttpServer peer;
  // The first page mixes the awkward forms: an escaped name and marker, both spellings of the etag
  // element, and a length that is not a number.
  peer.answerXml(
      "<?xml version=\"1.0\" encoding=\"utf-8\"?><EnumerationResults><Blobs>"
      "<Blob><Name>a&amp;b.json</Name><Properties><Content-Length>12</Content-Length><Etag>0x1</Etag>"
      "<Last-Modified>Tue, 02 Jan 2024 03:04:05 GMT</Last-Modified></Properties></Blob>"
      "<Blob><Name>c</Name><Properties><Content-Length>x</Content-Length><ETag>0x2</ETag></Properties></Blob>"
      "</Blobs><NextMarker>m&amp;2</NextMarker></EnumerationResults>");
  // The empty NextMarker is what ends the listing, and this blob has no properties at all, so
  // those must be optional.
  peer.answerXml(
      "<EnumerationResults><Blobs><Blob><Name>d</Name></Blob></Blobs><NextMarker/></EnumerationResults>");
  AzureBlobStorageClient client(with(azureConfig(), {{"endpoint", peer.origin()}}));
  auto listed = test::run([&]() -> Task<std::vector<ListedObject>> { co_return co_await client.listDir(""); });
  // The marker is unescaped from XML and then encoded for the query: "m&amp;2" is read as "m&2"
  // and sent as m%262. Sent without encoding, its ampersand would start a new parameter. A client
  // that ignored the empty marker would show a third line here.
  EXPECT_EQ(peer.lines(), (std::vector<std::string>{
                              "GET /ctr?restype=container&comp=list&maxresults=5000",
                              "GET /ctr?restype=container&comp=list&maxresults=5000&marker=m%262",
                          }));
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0].key, "a&b.json");
  // The key of the entry is unescaped, whereas the "key" inside info keeps the text as the XML had
  // it. Use the former to address the object.
  EXPECT_EQ(listed[0].info, (Json{{"key", "a&amp;b.json"},
                                  {"size", 12},
                                  {"etag", "0x1"},
                                  {"lastModified", "Tue, 02 Jan 2024 03:04:05 GMT"}}));
  // A length that cannot be read becomes 0 and does not fail the whole listing.
  EXPECT_EQ(listed[1].info["size"], 0);
  EXPECT_EQ(listed[1].info["etag"], "0x2");
  EXPECT_EQ(listed[2].key, "d");

  test::FakeScriptedHttpServer prefixed;
  prefixed.answerXml("<EnumerationResults><Blobs/></EnumerationResults>");
  AzureBlobStorageClient other(with(azureConfig(), {{"endpoint", prefixed.origin()}}));
  auto none = test::run([&]() -> Task<std::vector<ListedObject>> { co_return co_await other.listDir("/u1"); });
  EXPECT_TRUE(none.empty());
  // The leading slash of "/u1" is removed before it is sent, since keys are stored without one. An
  // empty result is an empty list, not a failure.
  EXPECT_EQ(prefixed.lines().at(0), "GET /ctr?restype=container&comp=list&prefix=u1&maxresults=5000");
}

TEST(AzureBlobClient, RequestsCarryTheServiceHeaders) {
  test::FakeScriptedHttpServer peer;
  // Fixes the time before the request is made, so that the date header can be compared as exact
  // text.
  ClockOverride clock(std::chrono::sys_days{std::chrono::year{2024} / 1 / 2} + std::chrono::hours(3) +
                      std::chrono::minutes(4) + std::chrono::seconds(5));
  AzureBlobStorageClient client(with(azureConfig(), {{"endpoint", peer.origin()}, {"version", "2021-08-06"}}));
  // An empty body is the edge case: the length still has to be sent as 0, and no content type is
  // made up for it.
  test::run([&]() -> Task<void> { co_await client.putObject("k", bytesOfText("")); });
  auto r = peer.requests().at(0);
  EXPECT_EQ(r.header("x-ms-date"), "Tue, 02 Jan 2024 03:04:05 GMT");
  EXPECT_EQ(r.header("x-ms-version"), "2021-08-06");
  EXPECT_EQ(r.header("x-ms-blob-type"), "BlockBlob");
  EXPECT_EQ(r.header("content-length"), "0");
  EXPECT_FALSE(r.hasHeader("content-type"));
  // Checks only the scheme and the account name, not the signature that follows them.
  EXPECT_TRUE(r.header("authorization").value_or("").starts_with("SharedKey acct:"));
}

class AzureBlobUploadTest : public test::AppTest {
 protected:
  // Writes the repeating alphabet, so that a block's text shows which offset it came from: 11
  // bytes are "abcdefghijk". The stream is a temporary that closes at the end of its statement, so
  // the content is on disk before the path is returned.
  std::string file(std::size_t size) {
    auto p = appSupport() / ("file-" + std::to_string(size));
    std::string content(size, '\0');
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>('a' + i % 26);
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }
};

TEST_F(AzureBlobUploadTest, UpToTheLimitOnePutAboveItFixedBlocksAndTheirList) {
  // The first number is the largest size sent in one request, the second the size of a block. Ten
  // bytes equal the limit and still go up as one PUT.
  const ObjectUploadLimits limits{10, 4};
  test::FakeScriptedHttpServer single;
  AzureBlobStorageClient one(with(azureConfig(), {{"endpoint", single.origin()}}), ".blob.test", limits);
  test::run([&]() -> Task<void> { co_await one.putFile(file(10), "k"); });
  EXPECT_EQ(single.lines(), (std::vector<std::string>{"PUT /ctr/k"}));

  test::FakeScriptedHttpServer peer;
  AzureBlobStorageClient client(with(azureConfig(), {{"endpoint", peer.origin()}}), ".blob.test", limits);
  // One byte over the limit: 11 bytes are cut into 4, 4 and 3, followed by the request that
  // commits the list. Blocks without that last request would not become the blob's content.
  test::run([&]() -> Task<void> { co_await client.putFile(file(11), "k"); });
  EXPECT_EQ(peer.lines(), (std::vector<std::string>{
                              "PUT /ctr/k?comp=block&blockid=MDAwMDAwMDE%3D",
                              "PUT /ctr/k?comp=block&blockid=MDAwMDAwMDI%3D",
                              "PUT /ctr/k?comp=block&blockid=MDAwMDAwMDM%3D",
                              "PUT /ctr/k?comp=blocklist",
                          }));
  auto sent = peer.requests();
  EXPECT_EQ(sent[0].body, "abcd");
  EXPECT_EQ(sent[1].body, "efgh");
  EXPECT_EQ(sent[2].body, "ijk");
  // The list repeats the ids in the order of the data, which is the order the service joins them
  // in. The closing "=" stands as it is in the XML but is %3D in the query.
  EXPECT_EQ(sent[3].body,
            "<?xml version=\"1.0\" encoding=\"utf-8\"?><BlockList><Latest>MDAwMDAwMDE=</Latest>"
            "<Latest>MDAwMDAwMDI=</Latest><Latest>MDAwMDAwMDM=</Latest></BlockList>");
  // Ids are numbered from 1, and the fourth has the same length as the first three; the service
  // requires equal lengths within one blob.
  EXPECT_EQ(azureBlockId(4), "MDAwMDAwMDQ=");
}

TEST_F(AzureBlobUploadTest, AFailedBlockEndsTheUpload) {
  test::FakeScriptedHttpServer peer;
  // The first block is accepted, so the failure comes in the middle of the upload.
  peer.answer(test::LoopbackResponse::text(""));
  // A refusal that no repeat mends (a 500 is tried again first).
  peer.answer(test::LoopbackResponse::text("<Error/>", 403));
  AzureBlobStorageClient client(with(azureConfig(), {{"endpoint", peer.origin()}}), ".blob.test",
                                ObjectUploadLimits{10, 4});
  EXPECT_THROW(test::run([&]() -> Task<void> { co_await client.putFile(file(11), "k"); }), HttpError);
  // Two requests mean that neither the third block nor the block list was sent after the refusal,
  // so a partial blob is never committed.
  EXPECT_EQ(peer.lines().size(), 2u);
}

}  // namespace
}  // namespace vellari
