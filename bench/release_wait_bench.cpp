// How long a thread that needs a span of the allocator waits while free memory goes back to the system from
// a thread of the lowest priority on a busy CPU (what a loaded machine makes of the scavenger's thread).
//
// release_wait_bench <releaser's CPU> <taker's CPU> <busy loops> <rounds>: each round frees 130 MiB in 512
// spans that cannot merge, then hands them back from a thread at nice 19 on the releaser's CPU, beside the
// busy loops (nice 5) on that CPU, while a thread at nice 0 on the taker's CPU takes and frees a span again
// and again, timing each. Prints one line per round: the release's seconds and the taker's slowest take,
// its 99th percentile and its count, in milliseconds.
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "mgmt/monitor/memory/allocator.h"

namespace {

using Clock = std::chrono::steady_clock;

void Pin(int cpu, int nice) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  ::sched_setaffinity(0, sizeof set, &set);
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), nice);
}

__attribute__((noinline)) char* Held(size_t n) {
  char* p = static_cast<char*>(std::malloc(n));
  for (size_t i = 0; i < n; i += 4096) p[i] = 1;
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: release_wait_bench <releaser's CPU> <taker's CPU> <busy loops> <rounds>\n");
    return 2;
  }
  const int releaserCpu = std::atoi(argv[1]), takerCpu = std::atoi(argv[2]), loops = std::atoi(argv[3]),
            rounds = std::atoi(argv[4]);
  constexpr size_t kBlock = (256u << 10) + 4096;  // past what thread caches keep: a span from the shared heap
  std::atomic<bool> over{false};
  std::vector<std::thread> busy;
  for (int i = 0; i < loops; ++i) {
    busy.emplace_back([&] {
      Pin(releaserCpu, 5);
      while (!over.load(std::memory_order_relaxed)) {
      }
    });
  }
  for (int r = 0; r < rounds; ++r) {
    std::vector<char*> blocks;
    for (int i = 0; i < 1024; ++i) blocks.push_back(Held(kBlock));
    for (size_t i = 0; i < blocks.size(); i += 2) std::free(blocks[i]);
    std::atomic<bool> releasing{true};
    std::vector<double> takes;
    takes.reserve(1 << 20);
    std::thread taker([&] {
      Pin(takerCpu, 0);
      while (releasing.load()) {
        const auto t0 = Clock::now();
        char* volatile p = static_cast<char*>(std::malloc(kBlock + 8192));
        p[0] = 1;
        std::free(p);
        takes.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        if (takes.size() == takes.capacity()) takes.clear();
      }
    });
    double seconds = 0;
    std::thread releaser([&] {
      Pin(releaserCpu, 19);
      const auto t0 = Clock::now();
      mgmt::monitor::memory::ReleaseFreeMemory();
      seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    });
    releaser.join();
    releasing = false;
    taker.join();
    std::sort(takes.begin(), takes.end());
    const double most = takes.empty() ? 0 : takes.back();
    const double p99 = takes.empty() ? 0 : takes[takes.size() * 99 / 100];
    std::printf("release %.3f s, slowest take %.2f ms, p99 %.3f ms, takes %zu\n", seconds, most, p99, takes.size());
    std::fflush(stdout);
    for (size_t i = 1; i < blocks.size(); i += 2) std::free(blocks[i]);
    mgmt::monitor::memory::ReleaseFreeMemory();
  }
  over = true;
  for (auto& t : busy) t.join();
  return 0;
}
