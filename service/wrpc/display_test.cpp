/*
 * Tests the request checks, the choice of command group and the table of running commands, with no
 * device or channel behind them. The run tests put execCmd objects with hand-made close functions
 * into the process-wide table, then call stop and finish in the order under test. Their fixture
 * swaps the clock and the sleep for two atomics: adding to g_now makes a run older, and g_slept
 * shows the wait a stop asked for. Such a test must leave the table empty, because the teardown
 * counts what remains.
 */
#include "service/wrpc/display.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "common/rt/duration.h"

namespace service::wrpc {
namespace {

using common::rt::Seconds;

// Keeps the two stages apart, since a body can parse and still be refused. A cmdId of "7" without
// an operation parses and then fails checkOperation, while a numeric cmd already fails in the
// parser.
TEST(DisplayRequest, BodiesAndTheirChecks) {
  struct Case {
    const char* body;
    bool parses;
    bool valid;
    // Compared only when valid is true, so the refused cases leave it empty.
    DisplayCmd want;
  } cases[] = {
      {R"({"cmd":"display version"})", true, true, {"display version", "", "", ""}},
      {R"({"Cmd":"display version","VIEW":"system-view/x","cmdId":"7","Operation":"start"})", true, true,
       {"display version", "system-view/x", "7", "start"}},
      {R"({"cmd":"a","cmd":"b","view":null})", true, true, {"b", "", "", ""}},
      {R"({"cmd":"display version","cmdId":"7","operation":"stop","extra":[1]})", true, true, {"display version", "", "7", "stop"}},
      {R"({"cmd":"display version","cmdId":" ","operation":" "})", true, true, {"display version", "", " ", " "}},
      {R"({"cmd":"display version","cmdId":"7"})", true, false, {}},
      {R"({"cmd":"display version","operation":"start"})", true, false, {}},
      {R"({"cmd":"display version","cmdId":"7","operation":"Start"})", true, false, {}},
      {R"({"cmd":"  \t"})", true, false, {}},
      {R"({})", true, false, {}},
      {R"({"cmd":"display version\nreboot"})", true, false, {}},
      {R"({"cmd":"display version\r"})", true, false, {}},
      {R"({"cmd":1})", false, false, {}},
      {R"(["cmd"])", false, false, {}},
      {R"({"cmd":"x")", false, false, {}},
      {"", false, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    DisplayCmd d;
    Error err = buildDisplayCmd(c.body, d);
    EXPECT_EQ(!err, c.parses) << err.Text();
    if (err) {
      EXPECT_FALSE(err.Text().empty());
      continue;
    }
    EXPECT_EQ(validDisplayCmd(d), c.valid);
    if (c.valid) {
      EXPECT_EQ(d.Cmd, c.want.Cmd);
      EXPECT_EQ(d.View, c.want.View);
      EXPECT_EQ(d.CmdId, c.want.CmdId);
      EXPECT_EQ(d.Operation, c.want.Operation);
    }
  }
}

// The prefix is compared byte for byte and needs no word end: "...informationxyz" still gets the
// single permit, while a leading blank or a capital D falls through to the default group.
TEST(DisplayRequest, GroupsByPrefixOfTheCommandAsGiven) {
  struct Case {
    const char* cmd;
    const char* name;
    int permits;
    double wait, recv;
  } cases[] = {
      {"display diagnostic-information", "display diagnostic-information", 1, 0, 600},
      {"display diagnostic-informationxyz", "display diagnostic-information", 1, 0, 600},
      {"display configuration changes file a", "display configuration changes file", 3, 15, 1800},
      {" display diagnostic-information", "default", 10, 15, 600},
      {"Display diagnostic-information", "default", 10, 15, 600},
      {"display version", "default", 10, 15, 600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd);
    displaySemaphore s = getSemaphoreByCmd(c.cmd);
    EXPECT_STREQ(s.name, c.name);
    EXPECT_EQ(s.semaphore.Permits(), c.permits);
    EXPECT_EQ(s.timeout, Seconds(c.wait));
    EXPECT_EQ(getRecvTimeoutByCmd(c.cmd), Seconds(c.recv));
  }
  // Compares addresses: commands of one group must share one semaphore, or the permits would limit
  // nothing.
  EXPECT_EQ(&getSemaphoreByCmd("display version").semaphore, &getSemaphoreByCmd("display x").semaphore);
}

std::atomic<int64_t> g_now{100};
// -1 means that no sleep was asked for.
std::atomic<int64_t> g_slept{-1};

class DisplayRuns : public ::testing::Test {
 protected:
  void SetUp() override {
    g_now = 100;
    g_slept = -1;
    // The setters take plain function pointers, so the lambdas can capture nothing and the state
    // has to be global.
    detail::SetDisplayClock([] { return g_now.load(); });
    detail::SetDisplaySleep([](int64_t s) { g_slept = s; });
  }
  void TearDown() override {
    detail::SetDisplayClock(nullptr);
    detail::SetDisplaySleep(nullptr);
    EXPECT_EQ(runningDisplayCount(), 0u);
  }
};

TEST_F(DisplayRuns, AnEarlyStopWaitsAsLongAsTheRunHasRun) {
  for (int64_t passed : {0, 1, 2, 3, 10}) {
    SCOPED_TRACE(passed);
    g_slept = -1;
    auto e = std::make_shared<execCmd>();
    std::atomic<int> closed{0};
    // Finishing inside close puts the end into the queue before the stop starts to receive, so one
    // thread is enough. Capturing e by reference also keeps the run from owning itself.
    e->close = [&] {
      ++closed;
      execCmdFinish("s1", e);  // the run ends when its channel closes
    };
    execCmdRecord("s1", e);
    // Must follow execCmdRecord, which stamps begin from this clock.
    g_now += passed;
    EXPECT_EQ(doCancelOperation("s1", "1"), CancelResult::kCanceled);
    EXPECT_EQ(closed, 1);
    EXPECT_EQ(g_slept, passed > 0 && passed < 3 ? passed : -1);
    EXPECT_FALSE(findExecCmd("s1"));
  }
  EXPECT_EQ(doCancelOperation("s1", "1"), CancelResult::kMissing);
}

TEST_F(DisplayRuns, ARunThatEndedBeforeTheStopWaitedDoesNotHoldTheStop) {
  auto e = std::make_shared<execCmd>();
  e->close = [] {};
  execCmdRecord("s1", e);
  // The stop found the run; the run ends before the stop waits.
  auto found = findExecCmd("s1");
  ASSERT_EQ(found, e);
  execCmdFinish("s1", e);
  // The value was queued before the close and must still come out of the closed queue.
  EXPECT_TRUE(found->controller.RecvFor(Seconds(0.001)).has_value());
  EXPECT_FALSE(findExecCmd("s1"));
}

TEST_F(DisplayRuns, ARunRemovesOnlyItsOwnEntry) {
  auto first = std::make_shared<execCmd>(), second = std::make_shared<execCmd>();
  execCmdRecord("sX", first);
  execCmdRecord("sX", second);
  // The key now belongs to second, so the pointer comparison in eraseIf leaves the entry alone.
  execCmdFinish("sX", first);
  EXPECT_EQ(findExecCmd("sX"), second);
  execCmdFinish("sX", second);
  EXPECT_FALSE(findExecCmd("sX"));
}

TEST_F(DisplayRuns, StopsAndEndsRacingOnManyThreads) {
  // Runs end on their own at any moment; stops of the same keys come at any moment. No stop may
  // wait out its time-out, each close comes at most once per run, and no entry is left.
  g_now = 1000;
  constexpr int kRuns = 400;
  std::atomic<int> closes{0}, timeouts{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kRuns; ++i) {
    // 400 runs share 37 keys, so records replace one another while older runs are still ending,
    // and a stop may find a later run than the one it was started with.
    const std::string key = "sess" + std::to_string(i % 37);
    auto e = std::make_shared<execCmd>();
    auto closedOnce = std::make_shared<std::atomic<bool>>(false);
    e->close = [&closes, closedOnce] {
      if (!closedOnce->exchange(true)) ++closes;
    };
    execCmdRecord(key, e);
    g_now += 5;  // never an early stop
    threads.emplace_back([key, e] {
      std::this_thread::yield();
      execCmdFinish(key, e);
    });
    threads.emplace_back([key, &timeouts] {
      if (doCancelOperation(key, "x") == CancelResult::kTimeout) ++timeouts;
    });
  }
  for (auto& t : threads) t.join();
  // Missing and closed are accepted outcomes, as a run may end, or another stop may take its
  // value, first.
  EXPECT_EQ(timeouts, 0);
  EXPECT_LE(closes, kRuns);
}

}  // namespace
}  // namespace service::wrpc
