// The profiling allocator: gperftools' tcmalloc, which samples allocations with their stacks. Frames
// are named through GCC's libbacktrace from the program's symbol table and line tables.
#include <backtrace.h>
#include <cxxabi.h>
#include <dlfcn.h>
#include <gperftools/malloc_extension.h>
#include <gperftools/tcmalloc.h>
#include <pthread.h>

#include <cstdlib>
#include <memory>

#include "mgmt/monitor/memory/allocator.h"

// tcmalloc's sampling period, read once from TCMALLOC_SAMPLE_PARAMETER when the library starts (0, no
// sampling, without it) and read again whenever a thread picks its next sampling point, so that it
// may be changed while the program runs.
namespace FLAG__namespace_do_not_use_directly_use_DECLARE_int64_instead {
extern int64_t FLAGS_tcmalloc_sample_parameter;
}

namespace mgmt::monitor::memory {

namespace {

// The libbacktrace state (never freed: the library has no call for it) and the load addresses of the
// allocator and of the C library.
struct Symbols {
  backtrace_state* state = nullptr;
  const void* allocatorBase = nullptr;
  const void* libcBase = nullptr;
};

const void* ObjectBase(const void* addr) {
  Dl_info info{};
  return ::dladdr(addr, &info) != 0 ? info.dli_fbase : nullptr;
}

void IgnoreError(void*, const char*, int) {}  // a library without debugging information, mostly

const Symbols& Syms() {
  static const Symbols s = [] {
    Symbols x;
    x.state = backtrace_create_state(nullptr, /*threaded=*/1, &IgnoreError, nullptr);
    x.allocatorBase = ObjectBase(reinterpret_cast<const void*>(&tc_malloc));
    x.libcBase = ObjectBase(reinterpret_cast<const void*>(&::pthread_create));
    return x;
  }();
  return s;
}

struct SymbolFound {
  const char* name = nullptr;
  uintptr_t start = 0;
};

struct LineFound {
  std::string file, function;
  int line = 0;
};

std::string Demangled(const char* name) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> d(abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
  return status == 0 && d ? std::string(d.get()) : std::string(name);
}

}  // namespace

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

HeapFrame Symbolize(uintptr_t pc) {
  const Symbols& s = Syms();
  HeapFrame f;
  f.pc = pc > 0 ? pc - 1 : 0;  // a return address: the call is just before it
  Dl_info info{};
  if (pc == 0 || ::dladdr(reinterpret_cast<void*>(f.pc), &info) == 0 || info.dli_fbase == nullptr) {
    f.entry = true;
    return f;
  }
  f.allocator = info.dli_fbase == s.allocatorBase;
  SymbolFound sym;
  LineFound line;
  if (s.state != nullptr) {
    backtrace_syminfo(
        s.state, f.pc,
        [](void* data, uintptr_t, const char* name, uintptr_t start, uintptr_t) {
          auto* out = static_cast<SymbolFound*>(data);
          out->name = name;
          out->start = start;
        },
        &IgnoreError, &sym);
    // Called once per inlined function, innermost first: the last call is the function itself.
    backtrace_pcinfo(
        s.state, f.pc,
        [](void* data, uintptr_t, const char* file, int lineno, const char* function) {
          auto* out = static_cast<LineFound*>(data);
          if (file != nullptr) {
            out->file = file;
            out->line = lineno;
          }
          if (function != nullptr) out->function = function;
          return 0;
        },
        &IgnoreError, &line);
  }
  if (sym.name == nullptr && info.dli_sname != nullptr) {
    sym.name = info.dli_sname;
    sym.start = reinterpret_cast<uintptr_t>(info.dli_saddr);
  }
  if (sym.name != nullptr) {
    f.function = FrameName(Demangled(sym.name));
    f.offset = f.pc - sym.start;
  } else if (!line.function.empty()) {
    f.function = FrameName(Demangled(line.function.c_str()));
  }
  f.file = line.file;
  f.line = line.line;
  f.entry = info.dli_fbase == s.libcBase || f.function == "_start";
  return f;
}

}  // namespace mgmt::monitor::memory
