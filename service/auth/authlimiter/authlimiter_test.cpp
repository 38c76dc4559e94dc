#include "service/auth/authlimiter/authlimiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/rt/eventually.h"

using namespace service::auth::authlimiter;
using namespace std::chrono_literals;

namespace {

// A wall clock the test sets; it counts its readings (one per TryAcquire).
struct FakeWall {
  std::atomic<int64_t> now{1000};
  std::atomic<int> reads{0};
  Clock clock() {
    return [this] {
      ++reads;
      return now.load();
    };
  }
};

TEST(AuthLimiter, SlotAdmitsAgainOnlyAfterReleaseOrMoreThanTokenTime) {
  FakeWall w;
  AuthLimiter l(1, w.clock());
  struct Step {
    int64_t now;
    bool release;  // release one take before trying
    bool admitted;
    int64_t occupied;
  } steps[] = {
      {1000, false, true, 1},   // free
      {1000, false, false, 1},  // held, same second
      {1001, false, false, 1},  // 1 s is not more than TokenTime 1
      {1002, false, true, 2},   // 2 s: the old holder no longer blocks; both takes count
      {1002, false, false, 2},  // the grace restarts from the last take
      {1002, true, false, 1},   // one release is not enough while a take is left
      {1002, true, true, 1},    // all released: free at once
      {999, false, false, 1},   // a clock stepping back keeps the holder
  };
  for (const auto& s : steps) {
    w.now = s.now;
    if (s.release) l.Release();
    EXPECT_EQ(l.TryAcquire(), s.admitted) << s.now;
    EXPECT_EQ(l.Occupied(), s.occupied) << s.now;
  }
  EXPECT_EQ(l.TokenTime(), 1);
}

TEST(AuthLimiter, ZeroTimeOutTriesExactlyOnce) {
  FakeWall w;
  AuthLimiter l(1, w.clock());
  ASSERT_TRUE(l.TryAcquire());
  for (std::chrono::nanoseconds timeout : {std::chrono::nanoseconds(0), std::chrono::nanoseconds(-5s)}) {
    int before = w.reads;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(l.Acquire(timeout, 1ms));
    EXPECT_EQ(w.reads - before, 1);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);  // no wait (a generous bound)
  }
  EXPECT_EQ(l.Occupied(), 1);
}

TEST(AuthLimiter, TimeOutLeavesOccupiedUnchanged) {
  FakeWall w;
  AuthLimiter l(1, w.clock());
  ASSERT_TRUE(l.TryAcquire());
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(l.Acquire(60ms, 5ms));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 60ms);
  EXPECT_GT(w.reads, 2);  // it retried meanwhile
  EXPECT_EQ(l.Occupied(), 1);
}

// A slot never released, TokenTime 1: the waiting login gets in on the first retry at which the
// whole-second reading exceeds that of the last admission by 2, not at 1.
TEST(AuthLimiter, WaiterAdmittedByGraceNotBefore) {
  FakeWall w;
  AuthLimiter l(1, w.clock());
  ASSERT_TRUE(l.TryAcquire());
  std::atomic<int> result{-1};
  std::thread t([&] { result = l.Acquire(60s, 1ms) ? 1 : 0; });
  w.now = 1001;
  int seen = w.reads;
  ASSERT_TRUE(common::rt::Eventually([&] { return w.reads >= seen + 5; }));  // several retries at 1001
  EXPECT_EQ(result, -1);
  w.now = 1002;
  ASSERT_TRUE(common::rt::Eventually([&] { return result != -1; }));
  t.join();
  EXPECT_EQ(result, 1);
  EXPECT_EQ(l.Occupied(), 2);
}

// Two logins together: the second waits and gets in once the first releases.
TEST(AuthLimiter, WaiterAdmittedOnRelease) {
  AuthLimiter l(1000000);  // system clock; the grace never applies here
  ASSERT_TRUE(l.TryAcquire());
  std::atomic<int> result{-1};
  std::thread t([&] { result = l.Acquire(60s, 1ms) ? 1 : 0; });
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(result, -1);
  l.Release();
  ASSERT_TRUE(common::rt::Eventually([&] { return result != -1; }));
  t.join();
  EXPECT_EQ(result, 1);
  EXPECT_EQ(l.Occupied(), 1);
}

}  // namespace
