// The allocator of a build without the profiling allocator (WORKER_HEAP_PROFILE off): the C library's,
// or a sanitizer's, neither of which keeps a heap profile.
#include <malloc.h>

#include "mgmt/monitor/memory/allocator.h"

namespace mgmt::monitor::memory {

void StartHeapSampling() {}

bool ReadHeapSample(std::string* text, std::string* err) {
  text->clear();
  *err = "no heap profile: the worker is built without the profiling allocator";
  return false;
}

bool ReadHeapInUse(int64_t* bytes) {
  *bytes = 0;
  return false;
}

void ReleaseFreeMemory() { ::malloc_trim(0); }

// The C library trims its heap and unmaps large blocks by itself; a sanitizer keeps freed memory in its
// quarantine. Neither counts free bytes here.
int64_t ReadFreeBytes() { return 0; }

void ReleaseFreeBytes(int64_t) {}

void ReleaseThreadCache() {}

const void* AllocatorObject() { return nullptr; }

}  // namespace mgmt::monitor::memory
