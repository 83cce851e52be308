#include "net/http_url.h"

#include <gtest/gtest.h>

namespace vellari {
namespace {

TEST(HttpUrl, RedactKeepsOnlySchemeHostPortAndPath) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://example.com/a/b?token=x#frag", "https://example.com:443/a/b"},
      {"http://user:secret@Example.com:8080?q=1", "http://Example.com:8080/"},
      {"http://[::1]:81/p%20q", "http://[::1]:81/p%20q"},
      {"HTTPS://host/x", "https://host:443/x"},
      {"ftp://host/x", "<invalid address>"},
      {"not an address", "<invalid address>"},
  };
  for (const auto& [url, expected] : cases) EXPECT_EQ(redactUrl(url), expected) << url;
}

TEST(HttpUrl, OriginsCompareSchemeHostAndPort) {
  EXPECT_EQ(urlOrigin("http://A.example/x"), urlOrigin("http://a.example:80/y?z"));
  EXPECT_NE(urlOrigin("http://a.example/"), urlOrigin("https://a.example/"));
  EXPECT_NE(urlOrigin("http://127.0.0.1:80/"), urlOrigin("http://localhost:80/"));
  EXPECT_NE(urlOrigin("http://127.0.0.1:80/"), urlOrigin("http://127.0.0.1:81/"));
  EXPECT_FALSE(urlOrigin("mailto:x@y"));
  EXPECT_TRUE(urlHasUserInfo("http://u@h/"));
  EXPECT_FALSE(urlHasUserInfo("http://h/@x"));
}

TEST(HttpUrl, JoinQueryAndRedirectTargets) {
  EXPECT_EQ(joinBaseUrl("https://h/api/", "/v1/x"), "https://h/api/v1/x");
  EXPECT_EQ(joinBaseUrl("https://h/api", "v1"), "https://h/api/v1");
  EXPECT_EQ(joinBaseUrl("https://h/api", "HTTP://other/x"), "HTTP://other/x");
  EXPECT_EQ(joinBaseUrl("", "/x"), "/x");

  EXPECT_EQ(appendQuery("http://h/p#f", {{"a b", "1+2"}, {"c", ""}}), "http://h/p?a%20b=1%2B2&c=#f");
  EXPECT_EQ(appendQuery("http://h/p?x=1", {{"y", "~._-"}}), "http://h/p?x=1&y=~._-");
  EXPECT_EQ(formUrlEncode({{"a b", "x+y"}, {"k", "é"}}), "a+b=x%2By&k=%C3%A9");

  EXPECT_EQ(resolveRedirect("http://h:1/a/b?q", "../c#frag"), "http://h:1/c");
  EXPECT_EQ(resolveRedirect("http://h/a", "//other:2/x"), "http://other:2/x");
  EXPECT_EQ(resolveRedirect("http://h/a", "javascript:alert(1)"), std::nullopt);
}

}  // namespace
}  // namespace vellari
