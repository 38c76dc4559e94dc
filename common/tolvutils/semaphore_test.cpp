/*
 * Runs Semaphore through its immediate, timed, queued and reversed uses, with real threads where a
 * call has to block. Available and Waiting serve as the view of its inner state.
 */
#include "common/tolvutils/semaphore.h"

#include <gtest/gtest.h>

#include "common/rt/eventually.h"

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

using common::tolvutils::Semaphore;
using namespace std::chrono_literals;

TEST(Semaphore, AcquireReleaseAvailable) {
  Semaphore s(2);
  EXPECT_TRUE(s.Acquire());
  EXPECT_TRUE(s.Acquire());
  EXPECT_FALSE(s.Acquire());
  s.Release();
  EXPECT_EQ(s.Available(), 1);
  EXPECT_TRUE(s.Acquire());
  EXPECT_FALSE(s.TryAcquire(0ms));  // zero time-out answers at once
}

TEST(Semaphore, TryAcquireTimesOutOrGetsReleasedPermit) {
  Semaphore s(1);
  ASSERT_TRUE(s.Acquire());
  // This timed-out wait must also leave the queue, or the later Release would grant the permit to
  // a waiter that is gone.
  EXPECT_FALSE(s.TryAcquire(30ms));
  EXPECT_EQ(s.Available(), 0);
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    s.Release();
  });
  EXPECT_TRUE(s.TryAcquire(5s));
  t.join();
  EXPECT_EQ(s.Available(), 0);
}

TEST(Semaphore, WaitersServedInArrivalOrder) {
  Semaphore s(1);
  ASSERT_TRUE(s.Acquire());
  std::mutex mu;
  std::vector<int> order;
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) {
    // i is captured by value because the loop changes it while the threads run.
    ts.emplace_back([&, i] {
      s.AcquirePersistent();
      {
        std::lock_guard<std::mutex> lk(mu);
        order.push_back(i);
      }
      s.Release();
    });
    // let each waiter queue before the next
    ASSERT_TRUE(common::rt::Eventually([&] { return s.Waiting() == i + 1; }));
  }
  EXPECT_FALSE(s.Acquire());  // a newcomer does not overtake the queue
  // One Release starts a chain: each thread records its number before releasing, so order shows
  // the grant order. The last one finds no waiter and lowers taken_, which leaves one permit
  // available.
  s.Release();
  for (auto& t : ts) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(s.Available(), 1);
}

TEST(Semaphore, ReleaseWithoutTakenPermitWaitsForOne) {
  Semaphore s(1);
  std::atomic<bool> released{false};
  std::thread t([&] {
    s.Release();
    released = true;
  });
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(released.load());
  // Acquire raises taken_ to 1 and wakes the blocked Release, which lowers it to 0 again.
  EXPECT_TRUE(s.Acquire());
  t.join();
  EXPECT_TRUE(released.load());
  EXPECT_EQ(s.Available(), 1);
}
