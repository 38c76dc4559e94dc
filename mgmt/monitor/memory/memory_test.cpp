#include "mgmt/monitor/memory/memory.h"

#include <gtest/gtest.h>
#include <link.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "mgmt/monitor/memory/allocator.h"
#include "mgmt/monitor/memory/scavenger.h"
#include "mgmt/monitor/memory/symbols.h"
#include "ziv/core/throttle.h"
#include "ziv/core/logs/logs.h"

namespace logs = ziv::core::logs;
using namespace mgmt::monitor::memory;

namespace {

struct MemTestSink : logs::LogInterface {
  std::mutex mu;
  std::vector<std::string> info, error;
  static std::string Message(const std::string& l) {
    auto p = l.find("]: ");
    return p == std::string::npos ? l : l.substr(p + 3);
  }
  void Debug(const std::string&) override {}
  void Error(const std::string& l) override {
    std::lock_guard<std::mutex> lk(mu);
    error.push_back(Message(l));
  }
  void Info(const std::string& l) override {
    std::lock_guard<std::mutex> lk(mu);
    info.push_back(Message(l));
  }
  void Warn(const std::string&) override {}
};

class MemoryTable : public ::testing::Test {
 protected:
  void SetUp() override {
    logs::SetSink(&sink);
#ifdef WORKER_SYMBOLIZER
    SetSymbolizerProgram(WORKER_SYMBOLIZER);
#endif
  }
  void TearDown() override {
    logs::SetSink(nullptr);
    SetSymbolizerProgram("");
    SetSymbolizerStartSeam(nullptr);
  }
  MemTestSink sink;
};

}  // namespace

TEST_F(MemoryTable, JsonRowsOrNull) {
  EXPECT_EQ(MemUsageInfosJson(std::nullopt), "null");
  EXPECT_EQ(MemUsageInfosJson(std::vector<ziv::core::MemUsageInfo>{}), "[]");
  EXPECT_EQ(MemUsageInfosJson(std::vector<ziv::core::MemUsageInfo>{{"12", "1.00MB", "2.00MB", "", "", ""},
                                                                   {"1.00MB", "50.00%", "50.00%", "1.00MB", "50.00%", "f"}}),
            R"([{"flat":"12","flatPer":"1.00MB","sumPer":"2.00MB","cum":"","cumPer":"","func":""},)"
            R"({"flat":"1.00MB","flatPer":"50.00%","sumPer":"50.00%","cum":"1.00MB","cumPer":"50.00%","func":"f"}])");
}

// Without a symbolising program that answers one line per address, nothing is named: the program is
// missing, fails, answers nothing, or answers something else. An address of no object needs no program.
TEST_F(MemoryTable, NoFramesWhenTheSymbolizerFails) {
  const auto pc = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  for (const char* program : {"/nonexistent/worker-symbolize", "/bin/false", "/bin/true", "/bin/cat"}) {
    SetSymbolizerProgram(program);
    EXPECT_TRUE(SymbolizeApart({pc}).empty()) << program;
    const auto entry = SymbolizeApart({0});
    ASSERT_EQ(entry.size(), 1u) << program;
    EXPECT_TRUE(entry.at(0).entry);
    EXPECT_EQ(entry.at(0).function, "");
  }
  EXPECT_TRUE(SymbolizeApart({}).empty());
  SetSymbolizerProgram("");
}

// What the symbolising program is asked and answers, as text and back; lines that cannot be read are
// skipped, and no text ends its field or line early.
TEST(Symbols, AddressesAndFindingsAsText) {
  const std::vector<ObjectAddress> asked = {{"/opt/a b/libx.so", 0x1234}, {"/w/worker", 0}, {"/tab\there\n", 0xffffffffffffffff}};
  const auto back = DecodeAddresses(EncodeAddresses(asked) + "zz /x\n12\n12 \n\n");
  ASSERT_EQ(back.size(), 3u);
  EXPECT_EQ(back[0].file, "/opt/a b/libx.so");
  EXPECT_EQ(back[0].address, 0x1234u);
  EXPECT_EQ(back[1].address, 0u);
  EXPECT_EQ(back[2].file, "/tab here ");
  EXPECT_EQ(back[2].address, 0xffffffffffffffffu);

  const std::vector<SymbolFound> found = {{"_ZN1a1fEv", 0x17, "/src/a.cpp", 42, "_ZN1a1gEv"}, {}, {"s\tt", 1, "f\nile", -3, "x"}};
  const auto got = DecodeFound(EncodeFound(found) + "1 2\ta\tb\n1 x\ta\tb\tc\n1\ta\tb\tc\n-1 2\ta\tb\tc\n");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].symbol, "_ZN1a1fEv");
  EXPECT_EQ(got[0].offset, 0x17u);
  EXPECT_EQ(got[0].file, "/src/a.cpp");
  EXPECT_EQ(got[0].line, 42);
  EXPECT_EQ(got[0].function, "_ZN1a1gEv");
  EXPECT_EQ(got[1].symbol + got[1].file + got[1].function, "");
  EXPECT_EQ(got[1].offset, 0u);
  EXPECT_EQ(got[2].symbol, "s t");
  EXPECT_EQ(got[2].file, "f ile");
  EXPECT_EQ(got[2].line, 0);
  EXPECT_TRUE(DecodeFound("").empty());
}

// What each look hands back, from what the allocator has free at each (MiB, 4 kept).
TEST(Scavenger, HandsBackWhatLayFreeSinceTheLastLookBeyondTheKept) {
  struct Case {
    const char* what;
    std::vector<int64_t> free, due;
  };
  const Case cases[] = {
      {"little free", {1, 3, 4, 4}, {0, 0, 0, 0}},
      {"a burst's end: back at the second look", {0, 40, 40, 4, 4}, {0, 0, 36, 0, 0}},
      {"freed and taken again between looks", {0, 40, 0, 40, 0, 40}, {0, 0, 0, 0, 0, 0}},
      {"part taken again", {0, 40, 20, 4}, {0, 0, 16, 0}},
      {"more freed after a hand-back", {0, 40, 40, 30, 30}, {0, 0, 36, 0, 26}},
      {"freed in two steps", {0, 10, 30, 24, 4}, {0, 0, 6, 20, 0}},
  };
  for (const Case& c : cases) {
    size_t look = 0;
    Scavenger s([&] { return c.free[look] << 20; }, kScavengeKeep);
    for (; look < c.free.size(); ++look) EXPECT_EQ(s.Due(), c.due[look] << 20) << c.what << ", look " << look;
  }
}

#if WORKER_HEAP_PROFILE

namespace {

// The known allocation site: blocks of 8 MiB, each far above the sampling period, so each is sampled.
__attribute__((noinline)) char* MemTestHeldBlock(size_t n) {
  char* p = static_cast<char*>(std::malloc(n));
  std::memset(p, 1, n);
  return p;
}

double MemTestMegabytes(const std::string& s) { return std::strtod(s.c_str(), nullptr); }

// Threads that allocate (blocks of half the sampling period: their stacks are taken often) and unwind
// (an exception thrown and caught) in a loop, until the end of the scope.
class MemTestChurn {
 public:
  explicit MemTestChurn(int n) {
    for (int i = 0; i < n; ++i) {
      threads_.emplace_back([this] {
        while (!stop_.load()) {
          try {
            std::unique_ptr<char[]> p(new char[kSamplingPeriod / 2]);
            p[0] = 1;
            throw std::runtime_error("unwound");
          } catch (const std::runtime_error&) {
          }
        }
      });
    }
  }
  ~MemTestChurn() {
    stop_.store(true);
    for (auto& t : threads_) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// Starts the symbolising program while another thread holds the loader's lock: it waits inside
// dl_iterate_phdr, as an unwinder or the allocator's capture of a stack does.
void MemTestStartWithTheLoaderLockHeld(const std::function<void()>& start) {
  std::promise<void> held, release;
  struct Holder {
    std::promise<void>* held;
    std::shared_future<void> released;
  } holder{&held, release.get_future().share()};
  std::thread t([&holder] {
    ::dl_iterate_phdr(
        [](dl_phdr_info*, size_t, void* data) {
          auto* h = static_cast<Holder*>(data);
          h->held->set_value();
          h->released.wait();
          return 1;
        },
        &holder);
  });
  held.get_future().wait();
  start();
  release.set_value();
  t.join();
}

}  // namespace

// The table names the known allocation site: on a quiet process, and on a busy one whose other threads
// allocate and unwind in a loop while the symbolising program starts with the loader's lock held.
TEST_F(MemoryTable, KnownAllocationSiteInTheLiveTable) {
  StartHeapSampling();
  // A thread that allocated before sampling was on samples again only after its next crossing of the
  // old sampling point (4 MiB on): one large allocation passes it.
  std::free(MemTestHeldBlock(8u << 20));
  std::vector<std::unique_ptr<char, decltype(&std::free)>> held;
  for (int i = 0; i < 3; ++i) held.emplace_back(MemTestHeldBlock(8u << 20), &std::free);
  int64_t inUse = 0;
  ASSERT_TRUE(ReadHeapInUse(&inUse));
  EXPECT_GE(inUse, 24 << 20);

  for (const bool busy : {false, true}) {
    SCOPED_TRACE(busy ? "busy" : "quiet");
    {
      std::lock_guard<std::mutex> lk(sink.mu);
      sink.info.clear();
    }
    std::optional<MemTestChurn> churn;
    if (busy) {
      churn.emplace(2);
      SetSymbolizerStartSeam(&MemTestStartWithTheLoaderLockHeld);
    }
    const auto rows = WcfgMemoryUsage();
    ASSERT_TRUE(rows.has_value());
    ASSERT_GE(rows->size(), 2u);
    const auto& general = (*rows)[0];
    EXPECT_GT(std::strtoll(general.Flat.c_str(), nullptr, 10), 0) << general.Flat;
    EXPECT_GE(MemTestMegabytes(general.FlatPer), 24.0);
    EXPECT_GE(MemTestMegabytes(general.SumPer), 24.0);  // the profile's in-use bytes
    EXPECT_EQ(general.Cum + general.CumPer + general.Function, "");
    bool found = false;
    double shares = 0;
    for (size_t i = 1; i < rows->size(); ++i) {
      const auto& r = (*rows)[i];
      shares += std::strtod(r.FlatPer.c_str(), nullptr);
      EXPECT_EQ(r.Function.find_first_of(" \t"), std::string::npos) << r.Function;
      if (r.Function == "(anonymous_namespace)::MemTestHeldBlock") {
        found = true;
        EXPECT_GE(MemTestMegabytes(r.Flat), 24.0) << r.Flat;
      }
    }
    EXPECT_TRUE(found);
    EXPECT_NEAR(shares, 100.0, 0.01 * static_cast<double>(rows->size()));
    EXPECT_EQ(rows->back().SumPer, "100.00%");
    std::lock_guard<std::mutex> lk(sink.mu);
    ASSERT_FALSE(sink.info.empty());
    EXPECT_EQ(sink.info[0].rfind("[monitor]current goroutine=", 0), 0u);
    EXPECT_TRUE(sink.error.empty());
  }
}

// Frames named by the symbolising program from the objects' symbol and line tables: one of this
// program's own with its file and line, one of the allocator, one of the C library (an entry frame) and
// an address of no object.
TEST_F(MemoryTable, FramesNamedWithFileAndLine) {
  const auto own = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  const auto block = reinterpret_cast<uintptr_t>(&MemTestHeldBlock) + 8;
  const auto allocator = reinterpret_cast<uintptr_t>(&std::malloc) + 1;
  const auto libc = reinterpret_cast<uintptr_t>(&::pthread_create) + 1;
  const auto named = SymbolizeApart({block, own, allocator, libc, 0});
  ASSERT_EQ(named.size(), 5u);
  const HeapFrame& f = named.at(block);
  EXPECT_EQ(f.function, "(anonymous_namespace)::MemTestHeldBlock");
  EXPECT_EQ(f.pc, block - 1);
  EXPECT_EQ(f.offset, 7u);
  EXPECT_NE(f.file.find("memory_test.cpp"), std::string::npos) << f.file;
  EXPECT_GT(f.line, 0);
  EXPECT_FALSE(f.allocator);
  EXPECT_FALSE(f.entry);
  EXPECT_FALSE(named.at(own).function.empty());
  EXPECT_TRUE(named.at(allocator).allocator);
  EXPECT_FALSE(named.at(libc).function.empty());
  EXPECT_TRUE(named.at(libc).entry);
  EXPECT_TRUE(named.at(0).entry);
}

// The allocator's free bytes and their hand-back: a freed block of 64 MiB leaves the resident size.
TEST(Scavenger, FreedMemoryLeavesTheResidentSize) {
  std::free(MemTestHeldBlock(64u << 20));
  const int64_t before = ziv::core::ResidentSize();
  EXPECT_GE(ReadFreeBytes(), 64 << 20);
  Scavenger s;
  EXPECT_EQ(s.Due(), 0);  // free at one look only
  const int64_t due = s.Due();
  EXPECT_GE(due, 60 << 20);
  ReleaseFreeBytes(due);
  EXPECT_LE(ReadFreeBytes(), kScavengeKeep);
  EXPECT_GE(before - ziv::core::ResidentSize(), 56 << 20) << before;
  EXPECT_EQ(s.Due(), 0);
}

// Memory goes back in pieces with the allocator's page heap free between them: a thread that takes
// spans from it again and again (blocks past the sizes that thread caches keep) gets them while 64 MiB in
// 256 spans go back, where one release of them all would hold it out to the end. Then the rest, all of
// it, alone: nothing lies free.
TEST(Scavenger, OtherThreadsHaveTheAllocatorWhileMemoryGoesBack) {
  constexpr size_t kBlock = (256u << 10) + 4096;
  std::vector<char*> blocks;
  for (int i = 0; i < 512; ++i) blocks.push_back(MemTestHeldBlock(kBlock));
  // Every other one: free spans that cannot merge.
  for (size_t i = 0; i < blocks.size(); i += 2) std::free(std::exchange(blocks[i], nullptr));
  const int64_t free = ReadFreeBytes();
  ASSERT_GE(free, 64 << 20);
  std::atomic<bool> releasing{false}, done{false};
  std::atomic<int> during{0};
  std::thread other([&] {
    while (!done.load()) {
      char* volatile p = static_cast<char*>(std::malloc(kBlock + 8192));
      p[0] = 1;
      std::free(p);
      if (releasing.load()) ++during;
    }
  });
  releasing = true;
  ReleaseFreeBytes(free);
  releasing = false;
  const int got = during.load();
  done = true;
  other.join();
  EXPECT_GE(got, 8) << "the other thread had the allocator " << got << " times";
  for (char* b : blocks) std::free(b);
  ASSERT_GE(ReadFreeBytes(), 64 << 20);
  ReleaseFreeMemory();
  EXPECT_EQ(ReadFreeBytes(), 0);
}

// A release runs its turns at a real-time priority where it may, and leaves the releasing thread as it
// found it: its policy (the reset-on-fork flag with it) and its nice value.
TEST(Scavenger, TheReleasingThreadKeepsItsOwnPolicyAndNiceValue) {
  struct Case {
    int policy;
    int nice;
  };
  for (const Case c : {Case{SCHED_OTHER, 19}, Case{SCHED_OTHER | SCHED_RESET_ON_FORK, 7}, Case{SCHED_BATCH, 3},
                       Case{SCHED_IDLE, 0}}) {
    std::thread([c] {
      const sched_param zero{.sched_priority = 0};
      ASSERT_EQ(::sched_setscheduler(0, c.policy, &zero), 0) << c.policy;
      ASSERT_EQ(::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), c.nice), 0);
      for (int i = 0; i < 4; ++i) std::free(MemTestHeldBlock((4u << 20) + 4096 * i));
      ReleaseFreeMemory();
      EXPECT_EQ(ReadFreeBytes(), 0);
      EXPECT_EQ(::sched_getscheduler(0), c.policy);
      errno = 0;
      EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())), c.nice);
      EXPECT_EQ(errno, 0);
    }).join();
  }
}

#else

TEST_F(MemoryTable, WithoutTheProfilingAllocatorNoTable) {
  EXPECT_EQ(WcfgMemoryUsage(), std::nullopt);
  std::lock_guard<std::mutex> lk(sink.mu);
  ASSERT_EQ(sink.error.size(), 1u);
  EXPECT_EQ(sink.error[0],
            "pprof lookup heap info fail, err=no heap profile: the worker is built without the profiling allocator");
}

#endif
