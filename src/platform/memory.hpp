#pragma once
// The process's memory as the operating system sees it.

namespace vt::platform {

// Hands heap memory that is free again back to the system (after a burst the
// allocator would otherwise keep its peak for good).
void releaseFreeMemory();

// Set once at start: few heap arenas, so memory freed on one thread serves
// the others instead of each thread keeping a peak of its own.
void tuneAllocator();

}  // namespace vt::platform
