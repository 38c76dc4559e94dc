/*
 * Checks how a MemoryThrottle reacts to memory sizes fed to it through fake hooks, judging it by
 * the Info lines it writes. Make() ties the hooks to fixture fields, Tick() sets those fields and
 * runs one Check(), and Take() hands over the lines stored so far and empties the store. A Take()
 * whose result is ignored discards lines that would otherwise mix into the next expectation, such
 * as the one SetLimit() writes. The last two tests leave the hooks aside and cover size parsing
 * and the process-wide throttle.
 */
#include "ziv/core/throttle.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>

#include "common/rt/go.h"
#include "ziv/core/logs/logs.h"

namespace logs = ziv::core::logs;
using ziv::core::MemoryThrottle;
using ziv::core::MemUsageInfo;
using ziv::core::ThrottleHooks;

namespace {

// Keeps the message part of every Info line ("[throttle]..."), but for the task manager's start line,
// which its own thread writes at any point of a test.
struct ThrottleSink : logs::LogInterface {
  // Guards lines, since log calls can come from threads other than the test's own.
  std::mutex mu;
  std::vector<std::string> lines;
  void Add(const std::string& l) {
    // Cuts at the first "]: "; a line without that mark is kept whole.
    auto p = l.find("]: ");
    std::string msg = p == std::string::npos ? l : l.substr(p + 3);
    if (msg == "start go run manager") return;
    std::lock_guard<std::mutex> lk(mu);
    lines.push_back(std::move(msg));
  }
  void Debug(const std::string&) override {}
  void Error(const std::string&) override {}
  void Info(const std::string& l) override { Add(l); }
  void Warn(const std::string&) override {}
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lk(mu);
    return std::exchange(lines, {});
  }
};

class ThrottleTest : public ::testing::Test {
 protected:
  void SetUp() override { logs::SetSink(&sink); }
  // The sink is a fixture member, so the logger must let go of its pointer before the fixture is
  // destroyed.
  void TearDown() override { logs::SetSink(nullptr); }

  // A throttle whose resident size is `rss` before a release and `after` once released.
  std::unique_ptr<MemoryThrottle> Make() {
    ThrottleHooks h;
    // The hooks read the fixture's fields at call time, so a throttle must not outlive its
    // fixture.
    h.residentSize = [this] { return released ? after : rss; };
    h.memoryTable = [] { return std::vector<MemUsageInfo>{{"1.00MB", "50.00%", "50.00%", "1.00MB", "50.00%", "f"}}; };
    h.release = [this] { ++releases; released = true; };
    h.taskCount = [] { return 7; };
    return std::make_unique<MemoryThrottle>(h);
  }
  // Clearing released makes the fake report size again until the next release. releases is left
  // alone and counts over the whole test.
  void Tick(MemoryThrottle& t, int64_t size, int64_t afterRelease) {
    rss = size;
    after = afterRelease;
    released = false;
    t.Check();
  }

  ThrottleSink sink;
  int64_t rss = 0, after = 0;
  bool released = false;
  int releases = 0;
};

const std::vector<std::string> kRecord = {"[throttle]1.00MB 50.00% 50.00% 1.00MB 50.00% f", "[throttle]current goroutine=7"};

TEST_F(ThrottleTest, ThresholdsAndStartLine) {
  // A limit of 0 gives 157286400 bytes, which is 150 MiB. For 1 MiB, 80 % is 838860.8 and 60 % is
  // 629145.6; both are cut toward zero, and so are their negative counterparts for -1.
  struct Case {
    int64_t mib, limit, high, low;
  } cases[] = {
      {0, 157286400, 125829120, 94371840},
      {200, 209715200, 167772160, 125829120},
      {1, 1048576, 838860, 629145},
      {-1, -1048576, -838860, -629145},
  };
  auto t = Make();
  for (const Case& c : cases) {
    t->SetLimit(c.mib);
    EXPECT_EQ(t->Limit(), c.limit);
    EXPECT_EQ(t->RequestThreshold(), c.high);
    EXPECT_EQ(t->CollectThreshold(), c.low);
    EXPECT_EQ(sink.Take(), std::vector<std::string>{common::rt::Format(
                               "[throttle]memory limit=%d, request threshold %d (80%%), 5s GC threshold %d (60%%)",
                               c.limit, c.high, c.low)});
  }
}

TEST_F(ThrottleTest, ClimbIsRecordedOnceAndReleasedOnEveryCheck) {
  auto t = Make();
  t->SetLimit(200);  // H 167772160, G 125829120
  sink.Take();
  Tick(*t, 167772160, 150000000);  // exactly 80 %: record and release
  auto want = kRecord;
  // The amount is the size before minus the size after: 167772160 - 150000000 = 17772160.
  want.push_back("[throttle]FreeOsMemory 17772160 B, now Rss= 150000000 B");
  EXPECT_EQ(sink.Take(), want);
  EXPECT_FALSE(t->Recording());
  Tick(*t, 180000000, 190000000);  // still high, grew meanwhile: release only, negative amount
  EXPECT_EQ(sink.Take(), std::vector<std::string>{"[throttle]FreeOsMemory -10000000 B, now Rss= 190000000 B"});
  EXPECT_EQ(releases, 2);
}

TEST_F(ThrottleTest, HysteresisBetweenThresholds) {
  auto t = Make();
  t->SetLimit(200);
  sink.Take();
  Tick(*t, 130000000, 0);  // between G and H, nothing recorded yet: nothing
  EXPECT_TRUE(sink.Take().empty());
  Tick(*t, 170000000, 160000000);
  // Drops the lines of this climb; its release is the first of the two counted at the end.
  sink.Take();
  Tick(*t, 167772159, 0);  // just under H after a recorded climb: nothing
  Tick(*t, 125829121, 0);  // just over G: nothing
  EXPECT_TRUE(sink.Take().empty());
  Tick(*t, 125829120, 0);  // exactly 60 %: record, no release
  EXPECT_EQ(sink.Take(), kRecord);
  EXPECT_TRUE(t->Recording());
  Tick(*t, 100, 0);  // still low, already re-armed: nothing
  EXPECT_TRUE(sink.Take().empty());
  Tick(*t, 167772160, 167772160);  // next climb records again
  auto want = kRecord;
  want.push_back("[throttle]FreeOsMemory 0 B, now Rss= 167772160 B");
  EXPECT_EQ(sink.Take(), want);
  EXPECT_EQ(releases, 2);
}

TEST_F(ThrottleTest, UnreadableSizeCountsAsZero) {
  auto t = Make();
  t->SetLimit(200);
  Tick(*t, 200000000, 200000000);
  sink.Take();
  Tick(*t, 0, 0);  // unreadable: records the fall, no release
  EXPECT_EQ(sink.Take(), kRecord);
  EXPECT_EQ(releases, 1);
}

TEST_F(ThrottleTest, NegativeLimitReleasesOnEveryCheck) {
  auto t = Make();
  // The request threshold becomes -838860, so even a size of 0 lies above it.
  t->SetLimit(-1);
  sink.Take();
  Tick(*t, 0, 0);
  Tick(*t, 0, 0);
  EXPECT_EQ(releases, 2);
  auto lines = sink.Take();
  // The first check writes two record lines and a release line, the second only a release line: 3
  // + 1 = 4.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], kRecord[0]);
}

TEST(ResidentSize, ParsesVmRSS) {
  // Matching lines add up: 10 kB and 5 kB give 15 * 1024 = 15360. A number with stray characters
  // or one too large for 64 bits counts as 0.
  struct Case {
    const char* text;
    int64_t want;
  } cases[] = {
      {"Name:\tworker\nVmRSS:\t   2048 kB\nVmSwap:\t0 kB\n", 2048 * 1024},
      {"  VmRSS:  10 kB  \n", 10240},
      {"VmRSS: 10 kB\nVmRSS: 5 kB\n", 15360},
      {"VmRSS: 12x kB\n", 0},
      {"VmRSS: 10\n", 0},           // two fields: not counted
      {"VmRSS: 10 kB extra\n", 0},  // four fields: not counted
      {"VmRSS: 99999999999999999999 kB\n", 0},
      {"", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(ziv::core::ParseResidentSize(c.text), c.want) << c.text;
  // Measures the running test itself, so it needs a system where that size can be read.
  EXPECT_GT(ziv::core::ResidentSize(), 0);
}

TEST_F(ThrottleTest, StartOnceWithNewThresholds) {
  ziv::core::ThrottleStart(nullptr);
  EXPECT_TRUE(sink.Take().empty());
  ziv::core::config::Configuration c;
  c.WebConf.Monitor.MemGCThreshold = 100000;  // far above this process
  ziv::core::ThrottleStart(c);
  c.WebConf.Monitor.MemGCThreshold = 200000;
  ziv::core::ThrottleStart(c);
  EXPECT_EQ(sink.Take(),
            (std::vector<std::string>{
                "[throttle]memory limit=104857600000, request threshold 83886080000 (80%), 5s GC threshold 62914560000 (60%)",
                "[throttle]memory limit=209715200000, request threshold 167772160000 (80%), 5s GC threshold 125829120000 (60%)"}));
  // The second start replaced the limit: 200000 * 1048576 = 209715200000.
  EXPECT_EQ(ziv::core::ProcessThrottle().Limit(), 209715200000);
  // Starting twice must still leave a single monitor task.
  EXPECT_EQ(common::rt::RunningTasks()["GcMonitor"], 1);
}

}  // namespace
