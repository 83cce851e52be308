// The bound of a paged listing: a provider that hands back a continuation
// token (or marker) it gave before, or pages without end, would otherwise
// keep a run listing for ever.
#pragma once

#include <cstddef>
#include <set>
#include <string>

namespace vellari {

// More entries than any account's collection holds.
inline constexpr std::size_t kMaxListedEntries = 1000000;

// Follows the pages of one listing.
class ListingBound {
 public:
  // Notes the page that ended with `entriesSoFar` entries read and names
  // `next` as the following page ("" after the last). Raises
  // std::runtime_error when `next` was named before, or when more than
  // kMaxListedEntries entries have been read.
  void page(std::size_t entriesSoFar, const std::string& next);

 private:
  std::set<std::string> seen_;
};

}  // namespace vellari
