#include "mgmt/monitor/memory/heap_profile.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace mgmt::monitor::memory;
using ziv::core::MemUsageInfo;
using namespace std::string_literals;

namespace {

constexpr int64_t HpMiB = 1048576;

std::vector<std::string> HpRow(const MemUsageInfo& r) { return {r.Flat, r.FlatPer, r.SumPer, r.Cum, r.CumPer, r.Function}; }
std::vector<std::vector<std::string>> HpRows(const std::vector<MemUsageInfo>& rows) {
  std::vector<std::vector<std::string>> out;
  for (const auto& r : rows) out.push_back(HpRow(r));
  return out;
}
std::vector<std::vector<std::string>> HpTable(std::string_view text, AllocatorFigures a = {7, 3 * HpMiB}) {
  return HpRows(BuildMemoryRows(ParseHeapProfile(text), a));
}

// A frame line of a function, as the writer makes it.
std::string HpFrame(const std::string& name) { return "#\t0x401000\t" + name + "+0x10\t/src/a.cpp:12\n"; }

}  // namespace

TEST(FrameName, OneBlankFreeWordPerFunction) {
  struct Case {
    const char* demangled;
    const char* want;
  } cases[] = {
      {"malloc", "malloc"},
      {"ziv::core::Router::Add(std::string const&, int)", "ziv::core::Router::Add"},
      {"cmd::worker_e2e::(anonymous namespace)::HeldBlock(unsigned long)", "cmd::worker_e2e::(anonymous_namespace)::HeldBlock"},
      {"void std::vector<int, std::allocator<int> >::_M_realloc_insert<int const&>(__gnu_cxx::__normal_iterator<int*, "
       "std::vector<int, std::allocator<int> > >, int const&)",
       "std::vector<int,std::allocator<int>>::_M_realloc_insert<int_const&>"},
      {"ziv::Foo::operator()(int) const &", "ziv::Foo::operator()"},
      {"ns::f()::{lambda(int)#1}::operator()(int) const", "ns::f()::{lambda(int)#1}::operator()"},
      {"std::basic_ostream<char, std::char_traits<char> >& std::operator<< <std::char_traits<char> >("
       "std::basic_ostream<char, std::char_traits<char> >&, char const*)",
       "std::operator<<<std::char_traits<char>>"},
      {"operator new(unsigned long)", "operator_new"},
      {"ns::A::operator bool() const", "ns::A::operator_bool"},
      {"ns::Bar::baz(int) [clone .cold]", "ns::Bar::baz"},
      {"foo [clone .isra.0] [clone .constprop.0]", "foo"},
      {"std::pair<int, int> ns::make<int>(int)", "ns::make<int>"},
      {"unsigned long ns::count<char>(char const*)", "ns::count<char>"},
  };
  for (const Case& c : cases) EXPECT_EQ(FrameName(c.demangled), c.want) << c.demangled;
}

TEST(HeapProfile, ParsedTotalsAndFunctions) {
  // Header; a record whose stack names f, g (twice), "=" and a frame of three fields; a record line
  // that does not match keeps the counts of the one before; a frame line of five fields has no name.
  const std::string text = "heap profile: 3: 4096 [5: 8192] @ heap/524288\n"
                           "2: 3072 [3: 4096] @\n"s + HpFrame("f") + HpFrame("g") + HpFrame("=") + "#\t0x1\tg+0x1\n" + HpFrame("g") +
                           "\n"
                           "garbage @ here\n"s + HpFrame("h") + HpFrame("f") +
                           "\n"
                           "1: 1024 [2: 4096] @\n"
                           "#\t0x1 a b c d\n"
                           "\n";
  const memoryManager m = ParseHeapProfile(text);
  EXPECT_EQ(m.totalInUseObjects, 3);
  EXPECT_EQ(m.totalInUseBytes, 4096);
  EXPECT_EQ(m.totalAllocObjects, 5);
  EXPECT_EQ(m.totalAllocBytes, 8192);
  EXPECT_EQ(m.memProfileRate, 262144);
  ASSERT_EQ(m.funcNode.size(), 4u);
  const funcObject& f = m.funcNode.at("f");
  EXPECT_EQ(f.inUseObjects, 2);
  EXPECT_EQ(f.inUseBytes, 3072);
  EXPECT_EQ(f.allocObjects, 3);
  EXPECT_EQ(f.allocBytes, 4096);
  EXPECT_EQ(f.cumInUserBytes, 3072 + 3072);  // first frame of record 1, a later frame under the garbage line
  EXPECT_EQ(m.funcNode.at("g").cumInUserBytes, 2 * 3072);  // twice in one stack, counted twice
  EXPECT_EQ(m.funcNode.at("g").inUseBytes, 0);
  EXPECT_EQ(m.funcNode.at("h").inUseBytes, 3072);  // first frame after the garbage record line
  EXPECT_EQ(m.funcNode.at("").inUseBytes, 1024);   // a first frame without a name still counts
  EXPECT_EQ(m.funcNode.count("="), 0u);

  // A header that does not match, or with a number that is not decimal, leaves the totals 0.
  for (const char* h : {"heap profile: 1: 2 [3: 4] @ heap/5 extra\n", "heap profile: 1: 99999999999999999999 [3: 4] @ heap/5\n",
                        "heap profile: : 2 [3: 4] @ heap/5\n", "1: 2 [3: 4] @\n"}) {
    const memoryManager z = ParseHeapProfile(std::string(h) + "1: 1024 [1: 1024] @\n" + HpFrame("f"));
    EXPECT_EQ(z.totalInUseBytes, 0) << h;
    EXPECT_EQ(z.totalAllocBytes, 0) << h;
    EXPECT_EQ(z.funcNode.at("f").inUseBytes, 1024) << h;
  }
  // A line longer than 64 KiB ends the reading.
  const memoryManager cut = ParseHeapProfile("heap profile: 1: 1024 [1: 1024] @ heap/2\n1: 1024 [1: 1024] @\n" +
                                             std::string(65536, 'x') + "\n" + HpFrame("f"));
  EXPECT_EQ(cut.totalInUseBytes, 1024);
  EXPECT_TRUE(cut.funcNode.empty());
}

TEST(HeapProfile, RowsOfTheTable) {
  // One function holds every in-use byte: one row at 100 %, no "others".
  EXPECT_EQ(HpTable("heap profile: 4: 2097152 [4: 2097152] @ heap/524288\n4: 2097152 [4: 2097152] @\n"s + HpFrame("f") +
                  HpFrame("main")),
            (std::vector<std::vector<std::string>>{{"7", "3.00MB", "2.00MB", "", "", ""},
                                                   {"2.00MB", "100.00%", "100.00%", "2.00MB", "100.00%", "f"}}));
  // No function above 0.5 %: the general row and "others" alone.
  std::string many = "heap profile: 200: 204800 [200: 204800] @ heap/524288\n";
  for (int i = 0; i < 200; ++i) {
    many += "1: 1024 [1: 1024] @\n";
    std::string name = "f";
    name += std::to_string(i);
    many += HpFrame(name);
    many += "\n";
  }
  EXPECT_EQ(HpTable(many, {200, 204800}),
            (std::vector<std::vector<std::string>>{{"200", "0.20MB", "0.20MB", "", "", ""},
                                                   {"0.20MB", "100.00%", "100.00%", "0.20MB", "100.00%", "others"}}));
  // In-use total 0: the general row alone.
  EXPECT_EQ(HpTable("heap profile: 0: 0 [9: 9000] @ heap/524288\n", {0, 0}),
            (std::vector<std::vector<std::string>>{{"0", "0.00MB", "0.00MB", "", "", ""}}));
  // Larger first; the running sum; cumulative bytes from callers; the rest (0.5 % or less) as "others".
  const std::string text = "heap profile: 3: 10485760 [3: 10485760] @ heap/524288\n"
                           "1: 6291456 [1: 6291456] @\n"s + HpFrame("big") + HpFrame("caller") + "\n"
                           "1: 4150000 [1: 4150000] @\n"s + HpFrame("mid") + HpFrame("caller") + "\n"
                           "1: 44304 [1: 44304] @\n"s + HpFrame("small") + HpFrame("caller") + "\n";
  EXPECT_EQ(HpTable(text),
            (std::vector<std::vector<std::string>>{
                {"7", "3.00MB", "10.00MB", "", "", ""},
                {"6.00MB", "60.00%", "60.00%", "6.00MB", "60.00%", "big"},
                {"3.96MB", "39.58%", "99.58%", "3.96MB", "39.58%", "mid"},
                {"0.04MB", "0.42%", "100.00%", "0.04MB", "0.42%", "others"},
            }));
  EXPECT_EQ(ParseHeapProfile(text).funcNode.at("caller").cumInUserBytes, 10485760);
}

TEST(HeapProfile, TwoDecimalsCorrectlyRounded) {
  EXPECT_EQ(Fixed2(0.125, "%"), "0.12%");  // exactly half way: to even
  EXPECT_EQ(Fixed2(0.375, "%"), "0.38%");
  EXPECT_EQ(Fixed2(1.005, "MB"), "1.00MB");  // 1.005 is a little below in binary
  EXPECT_EQ(Fixed2(2.675, ""), "2.67");
  EXPECT_EQ(Fixed2(1234567.891, "MB"), "1234567.89MB");
  EXPECT_EQ(Fixed2(-0.001, "MB"), "0.00MB");
}

TEST(HeapSample, RecordsOfTheAllocatorsText) {
  int64_t period = -1;
  const auto records = ParseHeapSample(
      "%warn a note\n"
      "heap profile:      3:  8388736 [     3:  8388736] @ heap_v2/524288\n"
      "     1:  8388608 [     1:  8388608] @ 0x10 0x20 0x30\n"
      "     1:       64 [     1:       64] @ 0x11 0x21\n"
      "     1:       64 [     1:       64] @ 0x11 0x21\n"
      "not a record\n"
      "\n"
      "MAPPED_LIBRARIES:\n"
      "     1:       64 [     1:       64] @ 0x99\n",
      &period);
  EXPECT_EQ(period, 524288);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].inUseBytes, 8388608);
  EXPECT_EQ(records[0].stack, (std::vector<uintptr_t>{0x10, 0x20, 0x30}));
  EXPECT_EQ(records[1].inUseObjects, 2);  // one record per stack
  EXPECT_EQ(records[1].inUseBytes, 128);
  EXPECT_EQ(records[1].allocBytes, 128);
  // Sampling off: a header with period 0 and nothing else.
  EXPECT_TRUE(ParseHeapSample("%warn off\nheap profile:      0:        0 [     0:        0] @ heap_v2/0\n", &period).empty());
  EXPECT_EQ(period, 0);
}

namespace {

// Frames 0x100-0x1ff are the allocator's, 0x900-0x9ff entry frames, 0 and 0xdead unknown; others
// are named "fn<hex>" in "/src/f.cpp".
HeapFrame HpFake(uintptr_t pc) {
  HeapFrame f;
  f.pc = pc;
  f.allocator = pc >= 0x100 && pc < 0x200;
  f.entry = pc >= 0x900 && pc < 0xa00;
  if (pc != 0 && pc != 0xdead) {
    char name[32];
    std::snprintf(name, sizeof name, "fn%lx", static_cast<unsigned long>(pc));
    f.function = name;
    f.offset = 0x4;
    f.file = pc == 0x777 ? "/src/my dir/f.cpp" : "/src/f.cpp";
    f.line = static_cast<int>(pc % 100);
  }
  return f;
}

std::vector<uintptr_t> HpPcs(const std::vector<HeapFrame>& frames) {
  std::vector<uintptr_t> out;
  for (const auto& f : frames) out.push_back(f.pc);
  return out;
}

}  // namespace

TEST(HeapProfile, ShownFrames) {
  EXPECT_EQ(HpPcs(ShownFrames({0x100, 0x101, 0x500, 0x150, 0x600, 0x900, 0x901}, HpFake)),
            (std::vector<uintptr_t>{0x500, 0x150, 0x600}));
  EXPECT_EQ(HpPcs(ShownFrames({0x100, 0x900}, HpFake)), (std::vector<uintptr_t>{0x100, 0x900}));  // nothing else: all
  EXPECT_EQ(HpPcs(ShownFrames({0x500}, HpFake)), (std::vector<uintptr_t>{0x500}));
  EXPECT_TRUE(ShownFrames({}, HpFake).empty());
}

TEST(HeapProfile, WrittenTextReadBack) {
  std::vector<HeapRecord> records = {
      {1, 1024, 1, 1024, {0x100, 0x500, 0x900}},
      {0, 0, 4, 4096, {0x501}},
      {2, 8388608, 3, 9000000, {0x100, 0x600, 0xdead, 0x777, 0x600, 0x901}},
  };
  const std::string text = WriteHeapProfile(records, 524288, HpFake);
  EXPECT_EQ(text,
            "heap profile: 3: 8389632 [8: 9005120] @ heap/524288\n"
            "2: 8388608 [3: 9000000] @\n"
            "#\t0x600\tfn600+0x4\t/src/f.cpp:36\n"
            "#\t0xdead\n"
            "#\t0x777\tfn777+0x4\t/src/my_dir/f.cpp:11\n"
            "#\t0x600\tfn600+0x4\t/src/f.cpp:36\n"
            "\n"
            "1: 1024 [1: 1024] @\n"
            "#\t0x500\tfn500+0x4\t/src/f.cpp:80\n"
            "\n");
  const memoryManager m = ParseHeapProfile(text);
  EXPECT_EQ(m.totalInUseBytes, 8389632);
  EXPECT_EQ(m.totalAllocObjects, 8);
  EXPECT_EQ(m.funcNode.at("fn600").inUseBytes, 8388608);
  EXPECT_EQ(m.funcNode.at("fn600").cumInUserBytes, 2 * 8388608);
  EXPECT_EQ(m.funcNode.at("fn777").cumInUserBytes, 8388608);
  EXPECT_EQ(m.funcNode.at("fn500").inUseObjects, 1);
  EXPECT_EQ(m.funcNode.count("fn501"), 0u);  // a record with no byte in use is not written

  // A text far longer than the writer's buffer comes out whole.
  std::vector<HeapRecord> many;
  for (int i = 0; i < 500; ++i) many.push_back({1, 1000 - i, 1, 1000 - i, {0x500, static_cast<uintptr_t>(0x2000 + i)}});
  const std::string big = WriteHeapProfile(many, 1, HpFake);
  EXPECT_GT(big.size(), 4096u * 4);
  const memoryManager b = ParseHeapProfile(big);
  EXPECT_EQ(b.funcNode.at("fn500").inUseObjects, 500);
  EXPECT_EQ(b.funcNode.size(), 501u);
}

TEST(HeapProfile, BufferedWriterPieces) {
  std::string out;
  {
    BufferedWriter w(out);
    w.Write(std::string(4000, 'a'));
    EXPECT_TRUE(out.empty());  // still in the buffer
    w.Write(std::string(200, 'b'));
    EXPECT_EQ(out.size(), 4000u);
    w.Write(std::string(10000, 'c'));  // larger than the buffer: straight through
    EXPECT_EQ(out.size(), 14200u);
    w.Write("d");
  }
  EXPECT_EQ(out, std::string(4000, 'a') + std::string(200, 'b') + std::string(10000, 'c') + "d");
}

TEST(HeapProfile, EstimatedObjects) {
  EXPECT_EQ(EstimatedObjects({{3, 300, 3, 300, {}}, {0, 0, 1, 10, {}}}, 0), 3);
  // Objects far larger than the period were all sampled.
  EXPECT_EQ(EstimatedObjects({{2, 16 * HpMiB, 2, 16 * HpMiB, {}}}, 524288), 2);
  // A sampled 64-byte object stands for about period / 64 of them.
  EXPECT_NEAR(static_cast<double>(EstimatedObjects({{1, 64, 1, 64, {}}}, 524288)), 524288.0 / 64, 2.0);
  EXPECT_EQ(EstimatedObjects({}, 524288), 0);
}

