/*
 * Pins the two text forms that signatures are sensitive to, the sorted and encoded query and the
 * collapsed header value, as plain input and output tables.
 */
#include "plugins/signing/canonical.h"

#include <gtest/gtest.h>

namespace vellari::signing {
namespace {

// Sorting is by byte, first name and then value, so K comes before k and k=a before k=b. An empty
// value keeps its equals sign.
TEST(CanonicalTest, QueryInItsSigningForm) {
  struct Case {
    QueryPairs query;
    const char* expected;
  } cases[] = {
      {{}, ""},
      {{{"uploads", ""}}, "uploads="},
      {{{"b", "2"}, {"a", ""}}, "a=&b=2"},
      {{{"uploadId", "x y"}, {"partNumber", "3"}}, "partNumber=3&uploadId=x%20y"},
      {{{"k", "b"}, {"k", "a"}, {"K", "c"}}, "K=c&k=a&k=b"},
      {{{"prefix", "a/b+c=d&\xC3\xA9~"}}, "prefix=a%2Fb%2Bc%3Dd%26%C3%A9~"},
  };
  for (const auto& c : cases) EXPECT_EQ(canonicalQueryString(c.query), c.expected);
}

// Quotes give no protection: a run of blanks inside them shrinks to one as well.
TEST(CanonicalTest, HeaderValueWhiteSpace) {
  struct Case {
    const char* value;
    const char* expected;
  } cases[] = {
      {"", ""}, {"  a  ", "a"}, {"a \t\r\n b", "a b"}, {"a  b   c", "a b c"}, {"\"q  q\"", "\"q q\""},
  };
  for (const auto& c : cases) EXPECT_EQ(collapseWhiteSpace(c.value), c.expected) << c.value;
}

}  // namespace
}  // namespace vellari::signing
