// worker-symbolize: names the frames of the worker's heap profile. The worker starts it for each memory
// table with the addresses to name on its input (mgmt/monitor/memory/symbols.h) and reads one line for
// each from its output. A program of its own, so that the worker neither keeps the symbol and line tables
// (tens of MiB once read) nor runs anything in a copy of itself: it only starts this program.
//
// Each object file gets a state of GCC's libbacktrace of its own, made with the file in the place of the
// main program. The program is linked statically and at a fixed address (not position-independent): the
// main program's load bias is then 0, so the file lies at the addresses of its own tables, and no
// library of the program's own is loaded beside it.
#include <backtrace.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include "mgmt/monitor/memory/symbols.h"

namespace {

using mgmt::monitor::memory::ObjectAddress;
using mgmt::monitor::memory::SymbolFound;

void IgnoreError(void*, const char*, int) {}  // a file without debugging information, mostly

SymbolFound LookUp(backtrace_state* state, uintptr_t pc) {
  SymbolFound found;
  struct Symbol {
    const char* name = nullptr;
    uintptr_t start = 0;
  } sym;
  backtrace_syminfo(
      state, pc,
      [](void* data, uintptr_t, const char* name, uintptr_t start, uintptr_t) {
        auto* out = static_cast<Symbol*>(data);
        out->name = name;
        out->start = start;
      },
      &IgnoreError, &sym);
  if (sym.name != nullptr) {
    found.symbol = sym.name;
    found.offset = pc - sym.start;
  }
  // Called once per inlined function, innermost first: the last call is the function itself, and its
  // line is where the inlined calls began.
  backtrace_pcinfo(
      state, pc,
      [](void* data, uintptr_t, const char* file, int line, const char* function) {
        auto* out = static_cast<SymbolFound*>(data);
        if (file != nullptr) {
          out->file = file;
          out->line = line;
        }
        if (function != nullptr) out->function = function;
        return 0;
      },
      &IgnoreError, &found);
  return found;
}

bool ReadAll(int fd, std::string* out) {
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out->append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

int main() {
  std::string in;
  if (!ReadAll(0, &in)) return 1;
  std::map<std::string, backtrace_state*> states;  // one per object file, never freed (nor needed long)
  std::vector<SymbolFound> found;
  for (const ObjectAddress& a : mgmt::monitor::memory::DecodeAddresses(in)) {
    backtrace_state*& state = states[a.file];
    if (state == nullptr) state = backtrace_create_state(a.file.c_str(), /*threaded=*/0, &IgnoreError, nullptr);
    found.push_back(state != nullptr ? LookUp(state, a.address) : SymbolFound{});
  }
  return mgmt::monitor::memory::WriteAll(1, mgmt::monitor::memory::EncodeFound(found)) ? 0 : 1;
}
