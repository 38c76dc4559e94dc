/*
 * Keeps a process-wide table from status to handler and supplies the one handler it starts with,
 * for status 500. A lookup goes through Registry, which builds the table on first use and takes no
 * lock. The 500 handler logs a stack trace made by CallStack, then hands the reason phrase to
 * responseError for the body.
 */
#include "ziv/core/errno/errno.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <cstdio>
#include <cstdlib>
#include <map>

#include "ziv/core/logs/logs.h"

namespace ziv::core::errno_ {

namespace {

std::map<int64_t, errorInfo>& Registry() {
  static auto* m = [] {
    auto* r = new std::map<int64_t, errorInfo>();
    // errHandlerInit: 500 goes with internalServerError unless an entry for 500 is present.
    r->emplace(500, errorInfo{&internalServerError, 500});
    return r;
  }();
  return *m;
}

std::string BaseName(const char* p) {
  std::string s = p ? p : "?";
  size_t k = s.rfind('/');
  return k == std::string::npos ? s : s.substr(k + 1);
}

}  // namespace

// The pointer stays valid when other statuses are registered later, since the nodes of a std::map
// do not move.
const errorInfo* FindHandler(int64_t status) {
  auto& m = Registry();
  auto it = m.find(status);
  return it == m.end() ? nullptr : &it->second;
}

void RegisterHandler(int64_t status, HandlerFunc h) { Registry()[status] = errorInfo{std::move(h), status}; }

std::string CallStack(int skip) {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  std::string out;
  for (int i = skip; i < n; ++i) {
    Dl_info info{};
    std::string where = "?", fn = "?";
    uintptr_t off = 0;
    if (::dladdr(frames[i], &info) != 0) {
      where = BaseName(info.dli_fname);
      // The offset counts from the symbol's start, or from the module's load address when no
      // symbol is known.
      if (info.dli_sname) {
        int st = 0;
        char* d = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &st);
        fn = st == 0 && d ? d : info.dli_sname;
        std::free(d);
        off = reinterpret_cast<uintptr_t>(frames[i]) - reinterpret_cast<uintptr_t>(info.dli_saddr);
      } else {
        off = reinterpret_cast<uintptr_t>(frames[i]) - reinterpret_cast<uintptr_t>(info.dli_fbase);
      }
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, "+0x%zx", static_cast<size_t>(off));
    out += where + ":" + fn + buf + "\n";
  }
  return out;
}

void responseError(http::ResponseWriter& w, std::string_view text) {
  if (w.Write(text) < text.size()) logs::Error("customAbort: WriteString error %s", std::string("short write"));
}

void internalServerError(http::ResponseWriter& w, http::Request&) {
  // Skips CallStack and this handler, so that the trace starts at the code that ran it.
  logs::Info("internalServerError %s", CallStack(2));
  responseError(w, http::StatusText(500));
}

}  // namespace ziv::core::errno_
