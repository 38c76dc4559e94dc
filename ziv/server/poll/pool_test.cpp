// The connection core: armed connections, kicks from other threads, blocked handlers.
#include "ziv/server/poll/pool.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <utility>
#include <vector>

#include "common/rt/chan.h"
#include "common/rt/eventually.h"

namespace ziv::server::poll {
namespace {

using namespace std::chrono_literals;

using common::rt::Eventually;

// Echoes what it reads; counts kicks; closes at end of stream.
class Echo final : public Pollable {
 public:
  explicit Echo(int fd) : Pollable(fd) {}
  std::atomic<int> kicks{0}, serving{0}, overlap{0};
  common::rt::Chan<int> torn{1};

 protected:
  Next Serve(uint32_t notes) override {
    if (serving.fetch_add(1) != 0) ++overlap;  // two holders at once would be a fault
    if (notes & kNoteKick) ++kicks;
    Next n = Next::kRead;
    char buf[256];
    for (;;) {
      ssize_t r = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (r > 0) {
        (void)!::send(fd_, buf, static_cast<size_t>(r), MSG_NOSIGNAL);
        continue;
      }
      if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) n = Next::kClose;
      break;
    }
    serving.fetch_sub(1);
    return n;
  }
  void Teardown() override {
    ::close(fd_);
    torn.TrySend(1);
  }
};

TEST(Pollable, ServesInputKicksFromManyThreadsAndClosesOnce) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
  auto e = std::make_shared<Echo>(sv[0]);
  ASSERT_TRUE(e->Register());
  // Kicks from several threads while input flows: never two holders, every byte echoed.
  std::vector<std::thread> kickers;
  for (int i = 0; i < 4; ++i)
    kickers.emplace_back([&] {
      for (int k = 0; k < 200; ++k) e->Kick();
    });
  std::string sent, got;
  for (int i = 0; i < 200; ++i) {
    std::string m = "m";
    m += std::to_string(i);
    m += ';';
    ASSERT_EQ(::send(sv[1], m.data(), m.size(), MSG_NOSIGNAL), (ssize_t)m.size());
    sent += m;
  }
  for (auto& t : kickers) t.join();
  timeval tv{5, 0};
  ::setsockopt(sv[1], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  int fl = ::fcntl(sv[1], F_GETFL);
  ::fcntl(sv[1], F_SETFL, fl & ~O_NONBLOCK);
  while (got.size() < sent.size()) {
    char b[512];
    ssize_t n = ::recv(sv[1], b, sizeof b, 0);
    ASSERT_GT(n, 0);
    got.append(b, static_cast<size_t>(n));
  }
  EXPECT_EQ(got, sent);
  EXPECT_EQ(e->overlap.load(), 0);
  EXPECT_GT(e->kicks.load(), 0);
  ::close(sv[1]);  // end of stream: torn down exactly once, later kicks do nothing
  EXPECT_TRUE(e->torn.RecvFor(5s));
  EXPECT_TRUE(e->Dead());
  e->Kick();
  EXPECT_FALSE(e->torn.RecvFor(50ms));
}

// Handlers that block on every pool thread at once: others take over waiting, so new work still runs;
// once they return the extra threads leave again.
TEST(Pool, BlockedHandlersAreReplacedAndTheExtraThreadsLeave) {
  auto& pool = Pool::Get();
  const int target = pool.Target();
  common::rt::Chan<int> release(0);
  std::atomic<int> blocked{0};
  for (int i = 0; i < target + 2; ++i)
    pool.Post(FuncTask([&] {
      HandlerScope scope;
      ++blocked;
      (void)release.RecvFor(20s);  // tells the pool it blocks
    }));
  ASSERT_TRUE(Eventually([&] { return blocked.load() == target + 2; }));
  EXPECT_TRUE(Eventually([&] { return pool.HandedOff() == target + 2 && pool.Threads() - pool.HandedOff() >= target; }))
      << pool.Threads() << " threads, " << pool.HandedOff() << " blocked";
  common::rt::Chan<int> ran(1);
  pool.Post(FuncTask([&] { ran.TrySend(1); }));
  EXPECT_TRUE(ran.RecvFor(5s));
  release.Close();
  EXPECT_TRUE(Eventually([&] { return pool.HandedOff() == 0 && pool.Threads() == target; }));
}

// On a kick it hands one task to the kicking thread to run after its current work; input closes it.
class Dispatcher final : public Pollable {
 public:
  Dispatcher(int fd, Task* t) : Pollable(fd), task_(t) {}
  common::rt::Chan<int> torn{1};

 protected:
  Next Serve(uint32_t notes) override {
    if (notes & kNoteIn) return Next::kClose;
    if ((notes & kNoteKick) && task_) Pool::Get().RunSoon(std::exchange(task_, nullptr));
    return Next::kRead;
  }
  void Teardown() override {
    ::close(fd_);
    torn.TrySend(1);
  }

 private:
  Task* task_;
};

// A thread back from a handler that blocked leaves the pool (its stand-in stays); the work it was given
// on the way out (a connection's kick handing it the connection's next task) goes to the others.
TEST(Pool, AThreadThatLeavesPassesOnTheWorkItWasGiven) {
  auto& pool = Pool::Get();
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
  common::rt::Chan<int> ran(1);
  auto d = std::make_shared<Dispatcher>(sv[0], FuncTask([&] { ran.TrySend(1); }));
  ASSERT_TRUE(d->Register());
  common::rt::Chan<int> back(1);
  pool.Post(FuncTask([&] {
    {
      HandlerScope scope;
      Pool::Blocking();  // replaced: once back, this thread is one too many
    }
    Pool::KickSoon(d);
    back.TrySend(1);
  }));
  ASSERT_TRUE(back.RecvFor(5s));
  EXPECT_TRUE(ran.RecvFor(10s));
  EXPECT_TRUE(Eventually([&] { return pool.HandedOff() == 0 && pool.Threads() == pool.Target(); }));
  ::close(sv[1]);
  EXPECT_TRUE(d->torn.RecvFor(5s));
}

// The task a thread was to run after its current work does not wait for a handler of that work that
// blocks: it goes to another thread with the rest of the blocked thread's work.
TEST(Pool, TheTaskABlockedThreadWasToRunNextGoesToAnother) {
  auto& pool = Pool::Get();
  common::rt::Chan<int> ran(1), release(0);
  pool.Post(FuncTask([&] {
    Pool::Get().RunSoon(FuncTask([&] { ran.TrySend(1); }));
    HandlerScope scope;
    (void)release.RecvFor(20s);  // tells the pool it blocks
  }));
  EXPECT_TRUE(ran.RecvFor(10s));
  release.Close();
  EXPECT_TRUE(Eventually([&] { return pool.HandedOff() == 0 && pool.Threads() == pool.Target(); }));
}

}  // namespace
}  // namespace ziv::server::poll
