// The descriptor budget: its size follows the limit, and a newcomer beyond it takes the place of the
// holder quiet for the longest, never of a busy one.
#include "ziv/server/poll/descriptors.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

namespace ziv::server::poll {
namespace {

using namespace std::chrono_literals;

// A holder whose descriptor goes back to the budget when it is asked back (or, with `later`, when the
// test says so), and that notes being asked back while busy.
class TestHolder final : public Holder, public std::enable_shared_from_this<TestHolder> {
 public:
  explicit TestHolder(Descriptors& d, bool later = false) : Holder(d), d_(d), later_(later) {}
  ~TestHolder() override { Leave(); }
  std::atomic<int> asked{0};
  std::atomic<bool> busy{false}, askedWhileBusy{false};
  bool dying = false;

 protected:
  void GiveBack() override {
    if (busy.load()) askedWhileBusy = true;
    if (asked.fetch_add(1) == 0 && !later_) d_.Give();
  }
  std::shared_ptr<void> Keep() override { return dying ? nullptr : weak_from_this().lock(); }

 private:
  Descriptors& d_;
  const bool later_;
};

std::shared_ptr<TestHolder> QuietHolder(Descriptors& d, int64_t since, bool later = false) {
  auto h = std::make_shared<TestHolder>(d, later);
  EXPECT_TRUE(d.Take());
  EXPECT_TRUE(h->Quiet(since));
  return h;
}

TEST(Descriptors, TheBudgetIsTheLimitLessAReserveAndFollowsIt) {
  struct Case {
    int64_t limit, size;
  } cases[] = {{0, 0}, {64, 32}, {128, 64}, {512, 416}, {1024, 896}, {4096, 3776}, {1 << 20, (1 << 20) - 65600}};
  for (const auto& c : cases) {
    Descriptors d(c.limit);
    EXPECT_EQ(d.Size(), c.size) << c.limit;
    EXPECT_EQ(d.Size() + d.Reserve(), c.limit) << c.limit;
  }
  // Lowered while units are held: what is held counts against the new, smaller budget.
  Descriptors d(4096);
  for (int i = 0; i < 500; ++i) ASSERT_TRUE(d.Take());
  d.SetLimit(512);
  EXPECT_EQ(d.Size(), 416);
  EXPECT_FALSE(d.Take());
  EXPECT_FALSE(d.Add());
  EXPECT_EQ(d.Held(), 501);  // the connection stays counted until it is given back
  for (int i = 0; i < 501 - 415; ++i) d.Give();
  EXPECT_TRUE(d.Take());
  EXPECT_FALSE(d.Take());
}

// An answer's own descriptor is one of the budget's: none is made once it is spent.
TEST(Descriptors, AnAnswersOwnDescriptorComesOutOfTheBudget) {
  Descriptors d(128);
  const int file = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(file, 0);
  while (d.Held() + 1 < d.Size()) ASSERT_TRUE(d.Take());
  const int own = d.Dup(file);
  ASSERT_GE(own, 0);
  EXPECT_EQ(::fcntl(own, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  EXPECT_EQ(d.Held(), d.Size());
  EXPECT_EQ(d.Dup(file), -1);
  EXPECT_EQ(d.Held(), d.Size());
  d.Close(own);
  EXPECT_EQ(d.Held(), d.Size() - 1);
  EXPECT_EQ(::fcntl(own, F_GETFD), -1);
  EXPECT_EQ(d.Dup(-1), -1);  // no descriptor to duplicate: nothing is held for it
  EXPECT_EQ(d.Held(), d.Size() - 1);
  ::close(file);
}

TEST(Descriptors, BeyondTheBudgetTheHolderQuietLongestGivesWay) {
  Descriptors d(128);
  const int64_t size = d.Size();
  auto older = QuietHolder(d, 1000), newer = QuietHolder(d, 2000), touched = QuietHolder(d, 500);
  auto busy = QuietHolder(d, 100), left = QuietHolder(d, 50);
  ASSERT_TRUE(busy->Busy());  // being served: never asked back
  left->Leave();              // out of the list: neither
  touched->Touch(3'000'000);  // read from since: quiet since then, after the others
  while (d.Held() < size) ASSERT_TRUE(d.Take());
  // Each newcomer beyond the budget asks one back, the quiet longest first; the one asked back gives
  // its descriptor back and counts no more.
  for (auto* expect : {older.get(), newer.get(), touched.get()}) {
    ASSERT_TRUE(d.Take());
    EXPECT_EQ(expect->asked.load(), 1);
    EXPECT_TRUE(expect->AskedBack());
    EXPECT_FALSE(expect->Busy());
    EXPECT_FALSE(expect->Quiet(4'000'000));
    EXPECT_EQ(d.Held(), size);
  }
  // None is quiet any more: a file gets no descriptor, a connection is counted but told so.
  EXPECT_FALSE(d.Take());
  EXPECT_EQ(d.Held(), size);
  EXPECT_FALSE(d.Add());
  EXPECT_EQ(d.Held(), size + 1);
  EXPECT_EQ(busy->asked.load() + left->asked.load(), 0);
  // Quiet again: it may be asked back.
  EXPECT_TRUE(busy->Quiet(5'000'000));
  EXPECT_TRUE(d.Shed());
  EXPECT_EQ(busy->asked.load(), 1);
}

// A holder being destroyed (no reference left to keep it) counts as given back: it closes as it goes.
TEST(Descriptors, AHolderBeingDestroyedIsNotCalled) {
  Descriptors d(128);
  auto h = QuietHolder(d, 10);
  h->dying = true;
  EXPECT_TRUE(d.Shed());
  EXPECT_EQ(h->asked.load(), 0);
  EXPECT_TRUE(h->AskedBack());
  EXPECT_FALSE(d.Shed());
}

// Holders asked back close a moment later: until then they count. A newcomer far beyond the budget
// waits for one of them (not for ever), and the accept loop's wait ends when one comes back.
TEST(Descriptors, NewcomersWaitForHoldersThatCloseLater) {
  Descriptors d(128);
  std::vector<std::shared_ptr<TestHolder>> hs;
  for (int i = 0; i < 60; ++i) hs.push_back(QuietHolder(d, 100 + i, true));
  while (d.Held() < d.Size() + d.Reserve() / 2) ASSERT_TRUE(d.Take());
  std::thread closer([&] {
    std::this_thread::sleep_for(20ms);
    d.Give();
  });
  ASSERT_TRUE(d.Take());  // crowded: waited for the one given back
  closer.join();
  EXPECT_EQ(hs[0]->asked.load(), 1);

  d.Arm();
  ASSERT_TRUE(d.Shed());
  std::thread late([&] {
    std::this_thread::sleep_for(20ms);
    d.Give();
  });
  EXPECT_TRUE(d.AwaitGiveBack(10s));
  late.join();
  d.Arm();
  EXPECT_FALSE(d.AwaitGiveBack(10ms));
}

// Holders that go from busy to quiet and back while others ask for descriptors: none is asked back
// while busy, and each at most once.
TEST(Descriptors, HoldersAreNeverAskedBackWhileBusy) {
  Descriptors d(1024);
  std::vector<std::shared_ptr<TestHolder>> hs;
  for (int i = 0; i < 32; ++i) hs.push_back(QuietHolder(d, 1 + i));
  while (d.Held() < d.Size()) ASSERT_TRUE(d.Take());
  std::atomic<int> serving{4};
  std::vector<std::thread> servers;
  for (int t = 0; t < 4; ++t)
    servers.emplace_back([&, t] {
      for (int64_t n = 1; n <= 20000; ++n)
        for (size_t i = t; i < hs.size(); i += 4) {
          TestHolder& h = *hs[i];
          if (!h.Busy()) continue;
          h.busy = true;
          h.busy = false;
          (void)h.Quiet(1000 + n);
        }
      --serving;
    });
  // A Shed may find every holder it picks busy by the time it asks; the servers leave theirs quiet in
  // the end, when the rest are asked back.
  int shed = 0;
  while (serving.load() > 0) shed += d.Shed();
  for (auto& t : servers) t.join();
  while (d.Shed()) ++shed;
  EXPECT_EQ(shed, 32);
  for (auto& h : hs) {
    EXPECT_EQ(h->asked.load(), 1);
    EXPECT_FALSE(h->askedWhileBusy.load());
  }
}

}  // namespace
}  // namespace ziv::server::poll
