// The profiling allocator: gperftools' tcmalloc, which samples allocations with their stacks.
#include <dlfcn.h>
#include <gperftools/malloc_extension.h>
#include <gperftools/tcmalloc.h>

#include <cstdlib>

#include "mgmt/monitor/memory/allocator.h"

// tcmalloc's sampling period, read once from TCMALLOC_SAMPLE_PARAMETER when the library starts (0, no
// sampling, without it) and read again whenever a thread picks its next sampling point, so that it
// may be changed while the program runs.
namespace FLAG__namespace_do_not_use_directly_use_DECLARE_int64_instead {
extern int64_t FLAGS_tcmalloc_sample_parameter;
}

namespace mgmt::monitor::memory {

void StartHeapSampling() {
  if (std::getenv("TCMALLOC_SAMPLE_PARAMETER") != nullptr) return;
  FLAG__namespace_do_not_use_directly_use_DECLARE_int64_instead::FLAGS_tcmalloc_sample_parameter = kSamplingPeriod;
}

bool ReadHeapSample(std::string* text, std::string* err) {
  text->clear();
  MallocExtension::instance()->GetHeapSample(text);
  if (text->find("heap profile:") == std::string::npos) {
    *err = "the allocator gave no heap sample";
    return false;
  }
  return true;
}

bool ReadHeapInUse(int64_t* bytes) {
  size_t v = 0;
  if (!MallocExtension::instance()->GetNumericProperty("generic.current_allocated_bytes", &v)) {
    *bytes = 0;
    return false;
  }
  *bytes = static_cast<int64_t>(v);
  return true;
}

void ReleaseFreeMemory() { MallocExtension::instance()->ReleaseFreeMemory(); }

int64_t ReadFreeBytes() {
  size_t v = 0;
  return MallocExtension::instance()->GetNumericProperty("tcmalloc.pageheap_free_bytes", &v) ? static_cast<int64_t>(v) : 0;
}

void ReleaseFreeBytes(int64_t bytes) {
  if (bytes > 0) MallocExtension::instance()->ReleaseToSystem(static_cast<size_t>(bytes));
}

void ReleaseThreadCache() { MallocExtension::instance()->MarkThreadIdle(); }

const void* AllocatorObject() {
  Dl_info info{};
  return ::dladdr(reinterpret_cast<const void*>(&tc_malloc), &info) != 0 ? info.dli_fbase : nullptr;
}

}  // namespace mgmt::monitor::memory
