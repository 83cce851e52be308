// The one reader of JSON text from outside the process, and the describing
// of what it read for error texts.
#include "fuzz_support.h"
#include "utils/exception.h"
#include "utils/json_text.h"

#include <cstdlib>

VELLARI_FUZZ_DROP_CRASH_REPORTS()

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vellari;
  auto input = fuzz::jsonOf(data, size);
  if (!input) return 0;
  const Json& value = *input;
  if (jsonNestsDeeperThan(value)) std::abort();
  (void)mapToDisplayString(value);
  (void)value.dump(-1, ' ', false, Json::error_handler_t::strict);
  return 0;
}
