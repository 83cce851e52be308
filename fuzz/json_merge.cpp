// The JSON diff, apply and compose that merge page content from a target.
// Input: a JSON list [base, local, server]; a shorter list or another value
// is compared with itself.
#include "fuzz_support.h"
#include "utils/jot/op.h"

#include <cstdlib>

VELLARI_FUZZ_DROP_CRASH_REPORTS()

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vellari;
  auto input = fuzz::jsonOf(data, size);
  if (!input) return 0;
  const Json& doc = *input;
  const bool list = doc.is_array() && !doc.empty();
  const Json& base = list ? doc[0] : doc;
  const Json& local = list && doc.size() > 1 ? doc[1] : doc;
  const Json& server = list && doc.size() > 2 ? doc[2] : base;
  try {
    std::vector<IChange> changes = diff(base, local);
    for (const IChange& c : changes) (void)c.toJson().dump();
    Json applied = base;
    applyChangeset(applied, changes);
    std::vector<IChange> composed = composeChanges(diff(base, local), diff(base, server));
    Json target = base;
    applyChangeset(target, std::move(composed));
    (void)composeJsonOperations(base, local, server, (size & 1) != 0);
    (void)composeJsonOperations(base, local, server, (size & 1) == 0);
  } catch (const AppException&) {
    // Only content nested too deep is refused, and the reader lets none through.
    std::abort();
  }
  return 0;
}
