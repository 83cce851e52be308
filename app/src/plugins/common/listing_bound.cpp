/*
 * Stops a paged listing that grows too long or goes in circles; one ListingBound must see every
 * page of one listing.
 */
#include "plugins/common/listing_bound.h"

#include <stdexcept>

namespace vellari {

void ListingBound::page(std::size_t entriesSoFar, const std::string& next) {
  if (entriesSoFar > kMaxListedEntries)
    throw std::runtime_error("the listing passes " + std::to_string(kMaxListedEntries) + " entries");
  if (next.empty()) return;
  // insert reports false for a token already in the set.
  if (!seen_.insert(next).second) throw std::runtime_error("the listing repeats a continuation token");
}

}  // namespace vellari
