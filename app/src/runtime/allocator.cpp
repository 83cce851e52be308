/*
 * Turns off glibc's fast bins; on other C libraries it does nothing.
 */
#include "runtime/allocator.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace vellari {

void tuneAllocator() {
#if defined(__GLIBC__) && defined(M_MXFAST)
  mallopt(M_MXFAST, 0);
#endif
}

}  // namespace vellari
