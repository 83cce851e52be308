// The XML replies of storage services as maps.
#include "fuzz_support.h"
#include "utils/utils.h"

#include <cstdlib>
#include <stdexcept>

VELLARI_FUZZ_DROP_CRASH_REPORTS()

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vellari;
  Json map;
  try {
    map = xmlToMap(fuzz::textOf(data, size));
  } catch (const std::runtime_error&) {
    return 0;
  }
  // What is accepted is well-formed: its texts are valid UTF-8 throughout.
  try {
    (void)map.dump();
  } catch (const Json::type_error&) {
    std::abort();
  }
  return 0;
}
