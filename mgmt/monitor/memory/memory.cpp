#include "mgmt/monitor/memory/memory.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <link.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>

#include "common/rt/duration.h"
#include "common/rt/go.h"
#include "common/rt/json_rows.h"
#include "mgmt/monitor/memory/allocator.h"
#include "mgmt/monitor/memory/heap_profile.h"
#include "mgmt/monitor/memory/symbols.h"
#include "ziv/core/logs/logs.h"

namespace mgmt::monitor::memory {

namespace logs = ziv::core::logs;

namespace {

// The longest the symbolising program may take before it is stopped and its frames go unnamed.
constexpr auto kSymbolizeCeiling = std::chrono::seconds(60);

struct SymbolizerSetting {
  std::mutex mu;
  std::string program;  // empty: the one beside the running program
  SymbolizerStartSeam seam;
};
SymbolizerSetting& Setting() {
  static SymbolizerSetting* s = new SymbolizerSetting();
  return *s;
}

// The running program's own file.
std::string OwnFile() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  return n > 0 && static_cast<size_t>(n) < sizeof buf ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// The symbolising program for a running program whose file is self.
std::string SymbolizerProgram(const std::string& self) {
  {
    std::lock_guard<std::mutex> lk(Setting().mu);
    if (!Setting().program.empty()) return Setting().program;
  }
  const size_t slash = self.rfind('/');
  return slash == std::string::npos ? std::string() : self.substr(0, slash + 1) + "worker-symbolize";
}

SymbolizerStartSeam StartSeam() {
  std::lock_guard<std::mutex> lk(Setting().mu);
  return Setting().seam;
}

const void* ObjectBase(const void* addr) {
  Dl_info info{};
  return ::dladdr(addr, &info) != 0 ? info.dli_fbase : nullptr;
}

std::string Demangled(const char* name) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> d(abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
  return status == 0 && d ? std::string(d.get()) : std::string(name);
}

// What the program wrote until it closed its output, or until the ceiling (then it is killed).
std::string ReadChild(int fd, pid_t pid) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + common::rt::Dur(kSymbolizeCeiling);
  char buf[16384];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    const int r = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      ::kill(pid, SIGKILL);
      out.clear();
      break;
    }
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) out.clear();
  return out;
}

// fd, or a copy of it above the standard three (it is moved onto one of them in the new process); -1
// when there is none.
int AboveStandard(int fd) {
  if (fd < 0 || fd > 2) return fd;
  const int above = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return above;
}

// Runs the symbolising program on the addresses: its input a memory file that holds them all (written
// before it starts, so nothing waits on it), its output a pipe, no other descriptor of the worker, every
// signal as the system sets it and an empty environment. posix_spawn starts it: nothing of the worker
// runs in the new process before the program does (a copy of a process with many threads may find a
// lock of the loader or the allocator held for good). What it found, one per address; none when it
// cannot be started, fails, answers otherwise or takes longer than the ceiling.
std::vector<SymbolFound> RunSymbolizer(const std::string& program, const std::vector<ObjectAddress>& addresses) {
  const int in = AboveStandard(::memfd_create("worker-symbolize", MFD_CLOEXEC));
  if (in < 0) return {};
  int out[2] = {-1, -1};
  if (!WriteAll(in, EncodeAddresses(addresses)) || ::lseek(in, 0, SEEK_SET) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
      (out[1] = AboveStandard(out[1])) < 0) {
    ::close(in);
    if (out[0] >= 0) ::close(out[0]);
    return {};
  }
  posix_spawn_file_actions_t files;
  posix_spawnattr_t attr;
  ::posix_spawn_file_actions_init(&files);
  ::posix_spawn_file_actions_adddup2(&files, in, 0);
  ::posix_spawn_file_actions_adddup2(&files, out[1], 1);
  ::posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addclosefrom_np(&files, 3);
  ::posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  ::posix_spawnattr_setsigmask(&attr, &none);
  ::posix_spawnattr_setsigdefault(&attr, &all);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  char name[] = "worker-symbolize";
  char* argv[] = {name, nullptr};
  char* envp[] = {nullptr};
  common::rt::WillBlock();
  pid_t pid = -1;
  int rc = -1;
  const auto start = [&] { rc = ::posix_spawn(&pid, program.c_str(), &files, &attr, argv, envp); };
  if (const SymbolizerStartSeam seam = StartSeam()) seam(start);
  else start();
  ::posix_spawn_file_actions_destroy(&files);
  ::posix_spawnattr_destroy(&attr);
  ::close(in);
  ::close(out[1]);
  std::string text;
  if (rc == 0) text = ReadChild(out[0], pid);
  ::close(out[0]);
  std::vector<SymbolFound> found = DecodeFound(text);
  if (found.size() != addresses.size()) found.clear();
  return found;
}

}  // namespace

void SetSymbolizerProgram(std::string path) {
  std::lock_guard<std::mutex> lk(Setting().mu);
  Setting().program = std::move(path);
}

void SetSymbolizerStartSeam(SymbolizerStartSeam seam) {
  std::lock_guard<std::mutex> lk(Setting().mu);
  Setting().seam = std::move(seam);
}

std::map<uintptr_t, HeapFrame> SymbolizeApart(const std::vector<uintptr_t>& pcs) {
  std::map<uintptr_t, HeapFrame> named;
  if (pcs.empty()) return named;
  // Where each address lies, from the loader's records (read here, in the worker): its object, and the
  // object's dynamic symbol that holds it, which names a frame that the program cannot.
  struct Frame {
    HeapFrame f;
    bool libc = false;
    const char* dynamicName = nullptr;
    uintptr_t dynamicStart = 0;
  };
  const void* allocator = AllocatorObject();
  const void* libc = ObjectBase(reinterpret_cast<const void*>(&::pthread_create));
  const std::string self = OwnFile();
  std::vector<Frame> frames(pcs.size());
  std::vector<ObjectAddress> asked;
  std::vector<size_t> askedFor;
  for (size_t i = 0; i < pcs.size(); ++i) {
    Frame& x = frames[i];
    x.f.pc = pcs[i] > 0 ? pcs[i] - 1 : 0;  // a return address: the call is just before it
    Dl_info info{};
    link_map* object = nullptr;
    if (pcs[i] == 0 || ::dladdr1(reinterpret_cast<void*>(x.f.pc), &info, reinterpret_cast<void**>(&object), RTLD_DL_LINKMAP) == 0 ||
        info.dli_fbase == nullptr || object == nullptr) {
      x.f.entry = true;
      continue;
    }
    x.f.allocator = info.dli_fbase == allocator;
    x.libc = info.dli_fbase == libc;
    x.dynamicName = info.dli_sname;
    x.dynamicStart = reinterpret_cast<uintptr_t>(info.dli_saddr);
    // The main program's record has no file name.
    asked.push_back({object->l_name[0] != '\0' ? std::string(object->l_name) : self, x.f.pc - object->l_addr});
    askedFor.push_back(i);
  }
  if (!asked.empty()) {
    const std::vector<SymbolFound> found = RunSymbolizer(SymbolizerProgram(self), asked);
    if (found.empty()) return named;
    for (size_t k = 0; k < asked.size(); ++k) {
      Frame& x = frames[askedFor[k]];
      const SymbolFound& s = found[k];
      if (!s.symbol.empty()) {
        x.f.function = FrameName(Demangled(s.symbol.c_str()));
        x.f.offset = s.offset;
      } else if (x.dynamicName != nullptr) {
        x.f.function = FrameName(Demangled(x.dynamicName));
        x.f.offset = x.f.pc - x.dynamicStart;
      } else if (!s.function.empty()) {
        x.f.function = FrameName(Demangled(s.function.c_str()));
      }
      x.f.file = s.file;
      x.f.line = s.line;
      x.f.entry = x.libc || x.f.function == "_start";
    }
  }
  for (size_t i = 0; i < pcs.size(); ++i) named.emplace(pcs[i], std::move(frames[i].f));
  return named;
}

std::optional<std::vector<ziv::core::MemUsageInfo>> WcfgMemoryUsage() {
  logs::Info("[monitor]current goroutine=%d", common::rt::RunningTaskCount());
  std::string sample, err;
  if (!ReadHeapSample(&sample, &err)) {
    logs::Error("pprof lookup heap info fail, err=%s", err);
    return std::nullopt;
  }
  int64_t period = 0;
  const std::vector<HeapRecord> records = ParseHeapSample(sample, &period);
  AllocatorFigures figures;
  figures.objects = EstimatedObjects(records, period);
  ReadHeapInUse(&figures.heapBytes);
  // The frames of the records that the text shows (those with bytes in use), named apart.
  std::set<uintptr_t> shown;
  for (const HeapRecord& r : records)
    if (r.inUseBytes != 0) shown.insert(r.stack.begin(), r.stack.end());
  const std::map<uintptr_t, HeapFrame> named = SymbolizeApart(std::vector<uintptr_t>(shown.begin(), shown.end()));
  const std::string text = WriteHeapProfile(records, period, [&named](uintptr_t pc) {
    if (auto it = named.find(pc); it != named.end()) return it->second;
    HeapFrame unnamed;
    unnamed.pc = pc;
    return unnamed;
  });
  return BuildMemoryRows(ParseHeapProfile(text), figures);
}

std::string MemUsageInfosJson(const std::optional<std::vector<ziv::core::MemUsageInfo>>& rows) {
  if (!rows) return "null";
  return common::rt::JsonRows(*rows, [](common::rt::JsonWriter& w, const ziv::core::MemUsageInfo& r) {
    w.Key("flat").String(r.Flat).Key("flatPer").String(r.FlatPer).Key("sumPer").String(r.SumPer);
    w.Key("cum").String(r.Cum).Key("cumPer").String(r.CumPer).Key("func").String(r.Function);
  });
}

}  // namespace mgmt::monitor::memory
