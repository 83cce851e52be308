// The decrypting side of the ciphers keyed by an account's secret: texts from
// the account record and files attached to secure pages.
#include "fuzz_support.h"
#include "utils/utils.h"

#include <exception>

VELLARI_FUZZ_DROP_CRASH_REPORTS()

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vellari;
  static const std::string secret = "fuzzSecret012345";
  std::string text = fuzz::textOf(data, size);
  (void)decrypt(text, secret);
  Bytes bytes = fuzz::bytesOf(data, size);
  (void)decryptBytes(bytes, secret);
  try {
    (void)fasterDecryptBytes(bytes, secret);
  } catch (const std::exception&) {
  }
  return 0;
}
