// A take that waits for the answers that are ending: only for them, and only as long as they end.
#include "ziv/core/http/answer_end.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "common/rt/chan.h"

namespace ziv::core::http {
namespace {

using namespace std::chrono_literals;

// What a take finds: taken until an ending answer gives it back. Each failed try is told through
// tried, so that an answer can end while the take is known to wait for it.
struct Thing {
  std::atomic<bool> free{false};
  std::atomic<int> tries{0};
  common::rt::Chan<char> tried{64};
  bool Take() {
    if (free.load()) return true;
    tries.fetch_add(1);
    tried.TrySend(1);
    return false;
  }
};

TEST(AnswerEnds, ATakeWaitsOnlyForAnswersThatAreEnding) {
  // Nothing ending: refused at once (a wait of an hour would hang the test).
  {
    Thing t;
    EXPECT_FALSE(TakeAfterAnswerEnds([&] { return t.Take(); }, 1h));
  }
  // Free at once: no wait.
  {
    Thing t;
    t.free = true;
    AnswerEnding ending;
    EXPECT_TRUE(TakeAfterAnswerEnds([&] { return t.Take(); }, 1h));
    EXPECT_EQ(t.tries.load(), 0);
  }
  // Answers end one after the other while the take waits: it tries again after each, refused once the
  // last has ended giving nothing back, or taken from the one that gives it back.
  for (bool givesBack : {false, true}) {
    Thing t;
    auto first = std::make_unique<AnswerEnding>(), second = std::make_unique<AnswerEnding>();
    std::thread ends([&] {
      // Each ends only after the take has tried (and failed) since the one before ended.
      t.tried.Recv();
      const int before = t.tries.load();
      first.reset();
      while (t.tries.load() <= before) t.tried.Recv();
      if (givesBack) t.free = true;
      second.reset();
    });
    EXPECT_EQ(TakeAfterAnswerEnds([&] { return t.Take(); }, 1h), givesBack) << givesBack;
    ends.join();
    EXPECT_GE(t.tries.load(), 2) << givesBack;
    EXPECT_EQ(AnswersEnding(), 0);
  }
  // An answer that stays ending: refused after the wait.
  {
    Thing t;
    AnswerEnding stays;
    EXPECT_FALSE(TakeAfterAnswerEnds([&] { return t.Take(); }, 20ms));
  }
  // A mark moved goes with its answer: counted once, and ended once.
  {
    AnswerEnding a;
    AnswerEnding b(std::move(a));
    EXPECT_EQ(AnswersEnding(), 1);
  }
  EXPECT_EQ(AnswersEnding(), 0);
}

}  // namespace
}  // namespace ziv::core::http
