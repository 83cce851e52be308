/*
 * Checks that a paged listing ends with an error when a page token comes back or the entry count
 * passes the limit.
 */
#include "plugins/common/listing_bound.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace vellari {
namespace {

TEST(ListingBoundTest, ATokenNamedTwiceOrTooManyEntriesEndTheListing) {
  ListingBound bound;
  EXPECT_NO_THROW(bound.page(1000, "t1"));
  EXPECT_NO_THROW(bound.page(2000, "t2"));
  EXPECT_THROW(bound.page(3000, "t1"), std::runtime_error);

  ListingBound large;
  EXPECT_NO_THROW(large.page(kMaxListedEntries, "next"));
  // The count is the running total, so the limit may be reported twice.
  EXPECT_NO_THROW(large.page(kMaxListedEntries, ""));
  EXPECT_THROW(large.page(kMaxListedEntries + 1, ""), std::runtime_error);
}

}  // namespace
}  // namespace vellari
