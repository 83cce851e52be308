/*
 * Diffs both sides against the common base, lets composeChanges combine the two change lists, and
 * applies the result to the base.
 */
#include "utils/jot/op.h"

#include <utility>

namespace vellari {

Json composeJsonOperations(Json base, const Json& local, const Json& server, bool serverNewer) {
  requireComparableNesting(base, "the base");
  requireComparableNesting(local, "the local side");
  requireComparableNesting(server, "the server side");
  // Both diffs are taken against the untouched base before it is changed.
  std::vector<IChange> localChanges = diff(base, local);
  std::vector<IChange> serverChanges = diff(base, server);
  // The winning side's changes go in as the second argument: the server's list when serverNewer,
  // otherwise the local one.
  std::vector<IChange> composed = serverNewer
                                      ? composeChanges(std::move(localChanges), std::move(serverChanges))
                                      : composeChanges(std::move(serverChanges), std::move(localChanges));
  applyChangeset(base, std::move(composed));
  return base;
}

}  // namespace vellari
