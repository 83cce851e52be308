// The sync manifest: the one plain file on a storage target, read by every
// device at the start of a run.
#include "fuzz_support.h"
#include "models/sync_manifest.h"

#include <stdexcept>

VELLARI_FUZZ_DROP_CRASH_REPORTS()

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vellari;
  // Its contract: a manifest, nothing, or std::invalid_argument or the JSON
  // reader's parse error. Anything else escapes and is a finding.
  try {
    (void)SyncManifest::tryParse(fuzz::bytesOf(data, size));
  } catch (const std::invalid_argument&) {
  } catch (const Json::parse_error&) {
  }
  try {
    (void)SyncManifest::tryParse(fuzz::textOf(data, size));
  } catch (const std::invalid_argument&) {
  } catch (const Json::parse_error&) {
  }
  return 0;
}
