#include "mgmt/monitor/memory/memory.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <stdexcept>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "mgmt/monitor/memory/allocator.h"
#include "mgmt/monitor/memory/scavenger.h"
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
  void SetUp() override { logs::SetSink(&sink); }
  void TearDown() override { logs::SetSink(nullptr); }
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

TEST_F(MemoryTable, FramesNamedInAChildProcess) {
  const pid_t self = ::getpid();
  const auto named = SymbolizeApart({0x10, 0x20}, [self](uintptr_t pc) {
    HeapFrame f;
    f.pc = pc - 1;
    f.function = ::getpid() == self ? "parent" : "child";
    f.file = "f.cpp";
    f.line = static_cast<int>(pc);
    f.entry = pc == 0x20;
    return f;
  });
  ASSERT_EQ(named.size(), 2u);
  EXPECT_EQ(named.at(0x10).function, "child");
  EXPECT_EQ(named.at(0x10).pc, 0xfu);
  EXPECT_EQ(named.at(0x20).line, 0x20);
  EXPECT_TRUE(named.at(0x20).entry);
  EXPECT_EQ(named.at(0x20).file, "f.cpp");
  // A child that fails names nothing, and nothing is asked of an empty list.
  EXPECT_TRUE(SymbolizeApart({0x10}, [](uintptr_t) -> HeapFrame { throw std::runtime_error("no"); }).empty());
  EXPECT_TRUE(SymbolizeApart({}, [](uintptr_t) -> HeapFrame { std::abort(); }).empty());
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

}  // namespace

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

TEST_F(MemoryTable, FramesNamedWithFileAndLine) {
  // A return address inside this test's own function.
  const auto pc = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  const HeapFrame f = Symbolize(reinterpret_cast<uintptr_t>(&MemTestHeldBlock) + 8);
  EXPECT_EQ(f.function, "(anonymous_namespace)::MemTestHeldBlock");
  EXPECT_EQ(f.offset, 7u);
  EXPECT_NE(f.file.find("memory_test.cpp"), std::string::npos) << f.file;
  EXPECT_GT(f.line, 0);
  EXPECT_FALSE(f.allocator);
  EXPECT_FALSE(f.entry);
  EXPECT_FALSE(Symbolize(pc).function.empty());
  EXPECT_TRUE(Symbolize(0).entry);
  // A frame of the allocator.
  EXPECT_TRUE(Symbolize(reinterpret_cast<uintptr_t>(&std::malloc) + 1).allocator);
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

#else

TEST_F(MemoryTable, WithoutTheProfilingAllocatorNoTable) {
  EXPECT_EQ(WcfgMemoryUsage(), std::nullopt);
  std::lock_guard<std::mutex> lk(sink.mu);
  ASSERT_EQ(sink.error.size(), 1u);
  EXPECT_EQ(sink.error[0],
            "pprof lookup heap info fail, err=no heap profile: the worker is built without the profiling allocator");
}

#endif
