// The "range" header of the page-file route. The first eight bytes give the
// file's size, the rest is the header.
#include "components/webview/local_webview_server.h"
#include "fuzz_support.h"

#include <cstdlib>
#include <cstring>

VELLARI_FUZZ_DROP_CRASH_REPORTS()

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vellari;
  if (size < 8) return 0;
  std::int64_t total = 0;
  std::memcpy(&total, data, 8);
  if (total < 0) total = -(total + 1);
  std::string header = fuzz::textOf(data + 8, size - 8);
  auto range = HttpByteRange::parse(header, total);
  // A range is always inside the file.
  if (range && (range->start < 0 || range->start > range->end || range->end >= total)) std::abort();
  return 0;
}
