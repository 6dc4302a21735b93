/*
 * Gives freed heap back to the system and limits glibc to two malloc arenas.
 */
#include <malloc.h>

#include "platform/memory.hpp"

namespace vt::platform {

void releaseFreeMemory() {
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}

void tuneAllocator() {
#ifdef __GLIBC__
  mallopt(M_ARENA_MAX, 2);
#endif
}

}  // namespace vt::platform
