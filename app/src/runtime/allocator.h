// How the process's allocator is set up for the app's threads.
#pragma once

namespace vellari {

// The database worker builds the rows it reads and the app loop frees them,
// tens of thousands at a time in a large collection. glibc keeps such small
// freed blocks unmerged in its fast bins, and the worker's next larger
// allocation then walks and merges every one of them; without fast bins a
// block is merged when it is freed and the thread caches still serve the
// small allocations. A full sync over an unchanged collection of 10,000
// pages takes about a fifth less time. Called once at start-up; the
// sanitizer builds' allocators ignore it.
void tuneAllocator();

}  // namespace vellari
