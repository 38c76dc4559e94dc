#include "mgmt/monitor/memory/memory.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <set>

#include "common/rt/duration.h"
#include "common/rt/go.h"
#include "common/rt/json_rows.h"
#include "mgmt/monitor/memory/allocator.h"
#include "mgmt/monitor/memory/heap_profile.h"
#include "ziv/core/logs/logs.h"

namespace mgmt::monitor::memory {

namespace logs = ziv::core::logs;

namespace {

// The longest a symbolising child may take before it is stopped and its frames go unnamed.
constexpr auto kSymbolizeCeiling = std::chrono::seconds(60);

void WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

// What the child wrote until it closed the pipe, or until the ceiling (then the child is killed).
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

}  // namespace

std::map<uintptr_t, HeapFrame> SymbolizeApart(const std::vector<uintptr_t>& pcs, const Symbolizer& sym) {
  std::map<uintptr_t, HeapFrame> named;
  if (pcs.empty()) return named;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return named;
  common::rt::WillBlock();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The child: only this thread lives on. It keeps the pipe's end and no other descriptor of the
    // worker, so that no connection or channel stays open because of it.
    const int out = fds[1];
    if (out > 3) ::close_range(3, static_cast<unsigned>(out - 1), 0);
    ::close_range(static_cast<unsigned>(out + 1), ~0U, 0);
    int rc = 0;
    try {
      std::vector<HeapFrame> frames;
      frames.reserve(pcs.size());
      for (uintptr_t pc : pcs) frames.push_back(sym(pc));
      WriteAll(out, EncodeFrames(frames));
    } catch (...) {
      rc = 1;
    }
    ::_exit(rc);
  }
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    return named;
  }
  const std::string text = ReadChild(fds[0], pid);
  ::close(fds[0]);
  // One frame per address, in order (a frame's own pc is the address less one, inside the call).
  std::vector<HeapFrame> frames = DecodeFrames(text);
  if (frames.size() != pcs.size()) return named;
  for (size_t i = 0; i < pcs.size(); ++i) named.emplace(pcs[i], std::move(frames[i]));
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
  const std::map<uintptr_t, HeapFrame> named = SymbolizeApart(std::vector<uintptr_t>(shown.begin(), shown.end()), &Symbolize);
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
