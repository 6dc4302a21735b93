#include <windows.h>
#include <malloc.h>

#include "platform/memory.hpp"

namespace vt::platform {

void releaseFreeMemory() {
  _heapmin();
  HeapCompact(GetProcessHeap(), 0);
}

// The system heap already serves all threads from one low-fragmentation heap.
void tuneAllocator() {}

}  // namespace vt::platform
