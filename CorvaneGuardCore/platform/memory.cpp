/*
 * Hands free heap memory back to the system through glibc's malloc_trim.
 */
#include "platform/memory.h"

#include <malloc.h>

namespace cg::platform {

void releaseFreedMemory() { ::malloc_trim(0); }

}  // namespace cg::platform
