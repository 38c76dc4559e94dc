/*
 * Drives local watchdogs by calling Tick directly, so time-outs are counted in scans without
 * waiting, and then checks the process-wide watchdog in real time with resident tasks.
 */
#include "ziv/runm/runm.h"

#include <gtest/gtest.h>

#include "common/rt/eventually.h"

#include <thread>

using namespace ziv::runm;

namespace {
// Ticks a watchdog until it calls its exit hook; returns the tick number (1-based), or 0.
int TicksUntilExit(Watchdog& wd, int* exitStatus, int limit, const std::function<void(int)>& beforeTick = nullptr) {
  // The caller sets *exitStatus to -1 beforehand; a value of 0 or more means that the hook has
  // run.
  for (int t = 1; t <= limit; ++t) {
    if (beforeTick) beforeTick(t);
    wd.Tick();
    if (*exitStatus >= 0) return t;
  }
  return 0;
}
}  // namespace

// Tick t sees a count of t - 1, and the limit 3 * 3 = 9 is first met at t = 10.
TEST(Watchdog, SilentTaskEndsProcessAtTick3TPlus1) {
  int status = -1;
  Watchdog wd([&](int s) { status = s; });
  auto ch = std::make_shared<Heartbeat>(5);
  wd.Add("pkg.silent", ch, 3);
  EXPECT_EQ(TicksUntilExit(wd, &status, 50), 10);
  EXPECT_EQ(status, 3);
}

TEST(Watchdog, HeartbeatResetsTheCount) {
  int status = -1;
  Watchdog wd([&](int s) { status = s; });
  auto ch = std::make_shared<Heartbeat>(5);
  wd.Add("pkg.late", ch, 3);
  // A heartbeat arriving before tick 8 resets the count: the exit is again 10 ticks away.
  int exitTick = TicksUntilExit(wd, &status, 50, [&](int t) {
    // Tick 8 finds the beat and leaves the count at 0, so tick 9 sees 0 and tick 18 sees 9.
    if (t == 8) ClearWatchDog(*ch);
  });
  EXPECT_EQ(exitTick, 18);
}

TEST(Watchdog, ZeroTimeoutNeverWatchedAndNamesAreUnique) {
  int status = -1;
  Watchdog wd([&](int s) { status = s; });
  EXPECT_TRUE(wd.Add("pkg.free", std::make_shared<Heartbeat>(5), 0));
  EXPECT_FALSE(wd.Add("pkg.free", std::make_shared<Heartbeat>(5), 0));
  EXPECT_EQ(TicksUntilExit(wd, &status, 100), 0);
  wd.Remove("pkg.free");
  EXPECT_EQ(wd.Size(), 0u);
}

TEST(Watchdog, SixthHeartbeatIsDropped) {
  Heartbeat ch(5);
  for (int i = 0; i < 6; ++i) ClearWatchDog(ch);
  EXPECT_EQ(ch.Len(), 5u);
}

TEST(ResidentTaskDeathTest, SilentResidentTaskEndsProcessWithStatus3) {
  // The watchdog's thread already runs from load time; this style executes the test binary afresh
  // instead of continuing in a bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        RunResident("test/runm.silent", [](Heartbeat&) { std::this_thread::sleep_for(std::chrono::hours(1)); }, nullptr, 1);
        std::this_thread::sleep_for(std::chrono::seconds(30));
      },
      testing::ExitedWithCode(3), "go run timeOut, need to restart process: test/runm.silent");
}

TEST(ResidentTask, ReturningHandlerLeavesTheWatchList) {
  size_t before = ProcessWatchdog().Size();
  common::rt::Chan<int> done(1);
  RunResident("test/runm.returns", [&](Heartbeat&) { done.Send(1); }, nullptr, 5);
  done.Recv();
  // The handler signals before it returns and the entry goes only afterwards, so the size is
  // polled. It is compared with the earlier size because this watchdog is shared by the whole
  // process.
  EXPECT_TRUE(common::rt::Eventually([&] { return ProcessWatchdog().Size() == before; }));
}
