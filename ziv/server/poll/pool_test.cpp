// The connection core: armed connections, kicks from other threads, blocked handlers.
#include "ziv/server/poll/pool.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <time.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/rt/chan.h"
#include "common/rt/eventually.h"
#include "common/rt/go.h"

namespace ziv::server::poll {
namespace {

using namespace std::chrono_literals;

using common::rt::Eventually;

// Echoes what it reads; counts kicks; closes at end of stream.
class Echo final : public Pollable {
 public:
  explicit Echo(int fd) : Pollable(fd) {}
  std::atomic<int> kicks{0}, serving{0}, overlap{0};
  std::atomic<std::thread::id> holder{};  // the thread that served it last
  common::rt::Chan<int> torn{1};

 protected:
  Next Serve(uint32_t notes) override {
    if (serving.fetch_add(1) != 0) ++overlap;  // two holders at once would be a fault
    holder = std::this_thread::get_id();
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
// once they return the extra threads leave again. Every other handler has had a scope inside its own
// (a connection's work done on a handler's thread, as when a handler kicks its connection): that one is
// part of the handler's, whose wait still hands its loop over once it has ended.
TEST(Pool, BlockedHandlersAreReplacedAndTheExtraThreadsLeave) {
  auto& pool = Pool::Get();
  const int target = pool.Target();
  common::rt::Chan<int> release(0);
  std::atomic<int> blocked{0};
  for (int i = 0; i < target + 2; ++i)
    pool.Post(FuncTask([&, nested = i % 2 == 1] {
      HandlerScope scope;
      if (nested) HandlerScope inner;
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

// A handler whose thread only waits for a CPU (a busy thread of a higher class takes the one CPU that the
// handler's thread may use) keeps its loop: another thread would only wait as well. Once it has the CPU
// and computes, it holds its loop, and another thread takes over.
TEST(Pool, AHandlerThatOnlyWaitsForACpuKeepsItsLoop) {
  auto& pool = Pool::Get();
  const int target = pool.Target();
  ASSERT_TRUE(Eventually([&] { return pool.HandedOff() == 0; }));
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(::sched_getcpu(), &one);
  std::atomic<bool> hog{true}, spin{true}, hogging{false};
  std::atomic<int> set{0};  // 1: the handler's thread has the idle class on the hog's CPU; -1: it cannot
  std::thread hogger([&] {
    (void)::sched_setaffinity(0, sizeof one, &one);
    hogging = true;
    while (hog.load(std::memory_order_relaxed)) {
    }
  });
  ASSERT_TRUE(Eventually([&] { return hogging.load(); }));
  pool.Post(FuncTask([&] {
    cpu_set_t was;
    sched_param param{}, idle{};
    const int policy = ::sched_getscheduler(0);
    const bool ok = ::sched_getaffinity(0, sizeof was, &was) == 0 && ::sched_getparam(0, &param) == 0 &&
                    ::sched_setaffinity(0, sizeof one, &one) == 0 && ::sched_setscheduler(0, SCHED_IDLE, &idle) == 0;
    set = ok ? 1 : -1;
    if (ok) {
      HandlerScope scope;
      while (spin.load(std::memory_order_relaxed)) {
      }
    }
    (void)::sched_setscheduler(0, policy, &param);
    (void)::sched_setaffinity(0, sizeof was, &was);
  }));
  ASSERT_TRUE(Eventually([&] { return set.load() != 0; }));
  if (set.load() < 0) {
    hog = false;
    hogger.join();
    GTEST_SKIP() << "cannot give a thread the idle scheduling class";
  }
  std::this_thread::sleep_for(300ms);  // fifteen times the wait after which a blocked handler is replaced
  EXPECT_EQ(pool.HandedOff(), 0);
  hog = false;
  hogger.join();
  EXPECT_TRUE(Eventually([&] { return pool.HandedOff() == 1; }));
  spin = false;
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

// On input, reads at most `step` bytes a turn; then waits for what it is told. Counts what it took.
class Sipper final : public Pollable {
 public:
  Sipper(int fd, size_t step) : Pollable(fd), step_(step) {}
  std::atomic<size_t> taken{0};
  std::atomic<int> idle{0};  // turns that ended waiting for nothing
  std::atomic<Next> after{Next::kRead};
  common::rt::Chan<int> torn{1};

 protected:
  Next Serve(uint32_t notes) override {
    if (!(notes & kNoteIn)) return Idle();
    char buf[4096];
    ssize_t r = ::recv(fd_, buf, std::min(step_, sizeof buf), MSG_DONTWAIT);
    if (r == 0) return Next::kClose;
    if (r < 0) return (errno == EAGAIN || errno == EWOULDBLOCK) ? Idle() : Next::kClose;
    taken += static_cast<size_t>(r);
    // Nothing more comes for what is left unread: it asks to be served again.
    return Next::kAgain;
  }
  Next Idle() {
    Next n = after.load();
    if (n == Next::kNone) ++idle;
    return n;
  }
  void Teardown() override {
    ::close(fd_);
    torn.TrySend(1);
  }

 private:
  size_t step_;
};

struct SockPair {
  int fd[2] = {-1, -1};
  SockPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fd), 0); }
  ~SockPair() {
    if (fd[1] >= 0) ::close(fd[1]);
  }
};

// Events are edges: input left unread comes back without new input (kAgain), and input that came
// while the connection waited for nothing is served at its next kick, not lost.
TEST(Pollable, InputLeftOrCameUnwatchedIsServedWithoutANewEdge) {
  SockPair a;
  auto s = std::make_shared<Sipper>(a.fd[0], 7);
  ASSERT_TRUE(s->Register());
  const std::string msg(1000, 'x');
  ASSERT_EQ(::send(a.fd[1], msg.data(), msg.size(), MSG_NOSIGNAL), (ssize_t)msg.size());
  EXPECT_TRUE(Eventually([&] { return s->taken.load() == msg.size(); })) << s->taken.load();

  // Waiting for nothing: input meanwhile is kept for the next holder, who is kicked for something
  // else (a kick alone reads nothing here).
  s->after = Next::kNone;
  s->Kick();
  ASSERT_TRUE(Eventually([&] { return s->idle.load() > 0; }));
  ASSERT_EQ(::send(a.fd[1], "abc", 3, MSG_NOSIGNAL), 3);
  s->after = Next::kRead;
  s->Kick();
  EXPECT_TRUE(Eventually([&] { return s->taken.load() == msg.size() + 3; })) << s->taken.load();

  ::close(std::exchange(a.fd[1], -1));
  EXPECT_TRUE(s->torn.RecvFor(5s));
}

// Closing connections from other threads while their events are in flight (connections of every
// loop, each closed by a kick racing its peer's input): each is torn down exactly once, and nothing
// freed is touched (the sanitizer runs tell).
TEST(Pollable, ClosesRacingEventsOnEveryLoop) {
  constexpr int kConns = 64;
  std::vector<SockPair> pairs(kConns);
  std::vector<std::shared_ptr<Sipper>> conns;
  for (auto& p : pairs) {
    conns.push_back(std::make_shared<Sipper>(p.fd[0], 4096));
    ASSERT_TRUE(conns.back()->Register());
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w)
    writers.emplace_back([&, w] {
      for (int round = 0; round < 20; ++round)
        for (int i = w; i < kConns; i += 2) (void)!::send(pairs[i].fd[1], "ping", 4, MSG_NOSIGNAL | MSG_DONTWAIT);
    });
  for (int i = 0; i < kConns; ++i) {
    conns[i]->after = Next::kClose;
    conns[i]->Kick();
  }
  for (auto& t : writers) t.join();
  for (auto& c : conns) {
    EXPECT_TRUE(c->torn.RecvFor(5s));
    EXPECT_TRUE(c->Dead());
  }
  conns.clear();  // the loops keep the last references until they wait again
}

// A loop whose thread blocks in a connection's handler goes on serving its other connections.
class Blocker final : public Pollable {
 public:
  Blocker(int fd, common::rt::Chan<int>* release) : Pollable(fd), release_(release) {}
  std::atomic<int> served{0};
  common::rt::Chan<int> torn{1};

 protected:
  Next Serve(uint32_t) override {
    char buf[64];
    for (;;) {
      ssize_t r = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (r == 0) return Next::kClose;
      if (r < 0) return (errno == EAGAIN || errno == EWOULDBLOCK) ? Next::kRead : Next::kClose;
      if (buf[0] == 'b') {
        HandlerScope scope;
        (void)release_->RecvFor(20s);  // tells the pool it blocks
      }
      ++served;
    }
  }
  void Teardown() override {
    ::close(fd_);
    torn.TrySend(1);
  }

 private:
  common::rt::Chan<int>* release_;
};

TEST(Pool, ALoopWithABlockedHandlerServesItsOtherConnections) {
  auto& pool = Pool::Get();
  common::rt::Chan<int> release(0);
  // Twice as many connections as loops: every loop has at least two.
  const int n = 2 * pool.Target();
  std::vector<SockPair> pairs(static_cast<size_t>(n));
  std::vector<std::shared_ptr<Blocker>> conns;
  for (auto& p : pairs) {
    conns.push_back(std::make_shared<Blocker>(p.fd[0], &release));
    ASSERT_TRUE(conns.back()->Register());
  }
  // As many handlers block at once as there are loops, on whichever loops their connections are: the
  // other connections are still served.
  for (int i = 0; i < pool.Target(); ++i) ASSERT_EQ(::send(pairs[i].fd[1], "b", 1, MSG_NOSIGNAL), 1);
  EXPECT_TRUE(Eventually([&] { return pool.HandedOff() >= pool.Target(); })) << pool.HandedOff();
  for (int i = pool.Target(); i < n; ++i) ASSERT_EQ(::send(pairs[i].fd[1], "x", 1, MSG_NOSIGNAL), 1);
  for (int i = pool.Target(); i < n; ++i) EXPECT_TRUE(Eventually([&] { return conns[i]->served.load() == 1; })) << i;
  release.Close();
  for (int i = 0; i < pool.Target(); ++i) EXPECT_TRUE(Eventually([&] { return conns[i]->served.load() == 1; })) << i;
  for (auto& p : pairs) ::close(std::exchange(p.fd[1], -1));
  for (auto& c : conns) EXPECT_TRUE(c->torn.RecvFor(5s));
  EXPECT_TRUE(Eventually([&] { return pool.HandedOff() == 0 && pool.Threads() == pool.Target(); }));
}

// A loop runs its queued tasks back to back, but tasks that keep posting more never hold its input
// back: every connection, on every loop, is still answered.
TEST(Pool, InputIsServedWhileTasksKeepComing) {
  auto& pool = Pool::Get();
  std::atomic<bool> stop{false};
  std::atomic<int> chains{0};
  // Each run posts the next (to its own loop) until told to stop.
  std::function<void()> step = [&] {
    if (stop.load()) {
      chains.fetch_sub(1);
      return;
    }
    pool.Post(FuncTask(step));
  };
  // Posted from outside the pool, tasks go to the loops in turn: one endless chain on each.
  for (int i = 0; i < pool.Target(); ++i) {
    chains.fetch_add(1);
    pool.Post(FuncTask(step));
  }
  const int n = 2 * pool.Target();
  std::vector<SockPair> pairs(static_cast<size_t>(n));
  std::vector<std::shared_ptr<Echo>> conns;
  for (auto& p : pairs) {
    conns.push_back(std::make_shared<Echo>(p.fd[0]));
    ASSERT_TRUE(conns.back()->Register());
  }
  for (int round = 0; round < 3; ++round) {
    for (auto& p : pairs) ASSERT_EQ(::send(p.fd[1], "ping", 4, MSG_NOSIGNAL), 4);
    for (int i = 0; i < n; ++i) {
      std::string got;
      EXPECT_TRUE(Eventually([&] {
        char buf[16];
        ssize_t r = ::recv(pairs[i].fd[1], buf, sizeof buf, MSG_DONTWAIT);
        if (r > 0) got.append(buf, static_cast<size_t>(r));
        return got.size() >= 4;
      }, 10s)) << "connection " << i << " round " << round;
      EXPECT_EQ(got, "ping");
    }
  }
  stop = true;
  EXPECT_TRUE(Eventually([&] { return chains.load() == 0; }));
  for (auto& p : pairs) ::close(std::exchange(p.fd[1], -1));
  for (auto& c : conns) EXPECT_TRUE(c->torn.RecvFor(5s));
}

// Turns of Greedy connections, numbered in the order they were taken, with the threads that took them.
struct Turns {
  std::atomic<uint64_t> taken{0};
  std::atomic<bool> noting{false};
  std::mutex mu;
  std::vector<std::pair<pid_t, uint64_t>> noted;  // while noting
};

// Takes long turns (2 ms of its thread's time, as a turn that writes a MiB of an answer may) and always
// has more (kAgain), until stopped.
class Greedy final : public Pollable {
 public:
  Greedy(int fd, Turns& t) : Pollable(fd), turns_(t) {}
  std::atomic<bool> stop{false};
  common::rt::Chan<int> torn{1};

 protected:
  Next Serve(uint32_t) override {
    if (stop.load()) return Next::kClose;
    auto cpu = [] {
      timespec ts{};
      ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
      return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
    };
    for (const int64_t end = cpu() + 2000000; cpu() < end;) {
    }
    const uint64_t k = ++turns_.taken;
    if (turns_.noting.load()) {
      std::lock_guard<std::mutex> lk(turns_.mu);
      turns_.noted.emplace_back(::gettid(), k);
    }
    return Next::kAgain;
  }
  void Teardown() override {
    ::close(fd_);
    torn.TrySend(1);
  }

 private:
  Turns& turns_;
};

// Echoes its input and notes the thread that served it and the turns of Greedy connections taken by then.
class Noter final : public Pollable {
 public:
  Noter(int fd, Turns& t) : Pollable(fd), turns_(t) {}
  std::atomic<pid_t> by{0};
  std::atomic<uint64_t> after{0};
  common::rt::Chan<int> torn{1};

 protected:
  Next Serve(uint32_t) override {
    char buf[64];
    ssize_t r = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (r == 0) return Next::kClose;
    if (r < 0) return (errno == EAGAIN || errno == EWOULDBLOCK) ? Next::kRead : Next::kClose;
    after = turns_.taken.load();
    by = ::gettid();
    (void)!::send(fd_, buf, static_cast<size_t>(r), MSG_NOSIGNAL);
    return Next::kRead;
  }
  void Teardown() override {
    ::close(fd_);
    torn.TrySend(1);
  }

 private:
  Turns& turns_;
};

// A connection whose turns are long and that always has more: its loop looks at its input again after
// about 5 ms of such turns (the clock is read after each), not after 16 of them, so input for another
// connection of the loop waits a few turns. Counted on the thread that served that input, from the
// moment it was sent: however busy the machine, only that loop's turns count.
TEST(Pool, InputWaitsForAFewLongTurnsOnly) {
  auto& pool = Pool::Get();
  const int n = pool.Target();
  Turns turns;
  // One greedy connection on every loop, then one that echoes.
  std::vector<SockPair> gp(static_cast<size_t>(n)), ep(static_cast<size_t>(n));
  std::vector<std::shared_ptr<Greedy>> greedy;
  std::vector<std::shared_ptr<Noter>> noters;
  for (auto& p : gp) {
    greedy.push_back(std::make_shared<Greedy>(p.fd[0], turns));
    ASSERT_TRUE(greedy.back()->Register());
  }
  for (auto& p : ep) {
    noters.push_back(std::make_shared<Noter>(p.fd[0], turns));
    ASSERT_TRUE(noters.back()->Register());
  }
  for (auto& g : greedy) g->Kick();
  ASSERT_TRUE(Eventually([&] { return turns.taken.load() >= static_cast<uint64_t>(4 * n); }));
  size_t most = 0;
  for (int i = 0; i < n; ++i) {
    {
      std::lock_guard<std::mutex> lk(turns.mu);
      turns.noted.clear();
    }
    ASSERT_EQ(::send(ep[i].fd[1], "ping", 4, MSG_NOSIGNAL), 4);
    turns.noting = true;  // after the send: never a turn taken before it
    char buf[8];
    EXPECT_TRUE(Eventually([&] { return ::recv(ep[i].fd[1], buf, sizeof buf, MSG_DONTWAIT) == 4; }, 10s)) << i;
    turns.noting = false;
    std::lock_guard<std::mutex> lk(turns.mu);
    const pid_t by = noters[i]->by.load();
    const uint64_t after = noters[i]->after.load();
    most = std::max<size_t>(most, std::count_if(turns.noted.begin(), turns.noted.end(),
                                                [&](auto& t) { return t.first == by && t.second <= after; }));
  }
  EXPECT_LE(most, 6u);  // 5 ms of 2 ms turns, and the one under way
  for (auto& g : greedy) g->stop = true;
  for (auto& g : greedy) EXPECT_TRUE(g->torn.RecvFor(5s));
  for (auto& p : ep) ::close(std::exchange(p.fd[1], -1));
  for (auto& e : noters) EXPECT_TRUE(e->torn.RecvFor(5s));
}

// A loop thread that has worked tells the idle hook once when it then finds nothing to do for a while,
// on its own thread; an idle loop does not tell it again until it has worked.
TEST(Pool, ALoopThreadTellsTheIdleHookOnceAfterWork) {
  static std::mutex mu;
  static std::vector<std::thread::id> told;
  Pool& pool = Pool::Get();
  // Every loop has come to rest (and told the hook) before the hook counts.
  std::this_thread::sleep_for(common::rt::kThreadIdleAfter * 2);
  common::rt::SetThreadIdleHook([] {
    std::lock_guard<std::mutex> lk(mu);
    told.push_back(std::this_thread::get_id());
  });
  std::atomic<bool> ranSet{false};
  std::thread::id ran;
  pool.Post(FuncTask([&] {
    ran = std::this_thread::get_id();
    ranSet = true;
  }));
  ASSERT_TRUE(Eventually([&] { return ranSet.load(); }));
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> lk(mu);
    return std::find(told.begin(), told.end(), ran) != told.end();
  }));
  std::this_thread::sleep_for(common::rt::kThreadIdleAfter * 3);
  common::rt::SetThreadIdleHook(nullptr);
  std::lock_guard<std::mutex> lk(mu);
  EXPECT_EQ(std::count(told.begin(), told.end(), ran), 1);
}

// A loop that holds a connection serves it, however long it stays quiet: its thread never tells the
// idle hook (which empties the thread's allocator cache) meanwhile. Once the loop's last connection has
// closed, it tells it once.
TEST(Pool, ALoopThreadTellsTheIdleHookOnlyWhenItsLoopHoldsNoConnection) {
  static std::mutex mu;
  static std::vector<std::thread::id> told;
  Pool::Get();
  std::this_thread::sleep_for(common::rt::kThreadIdleAfter * 2);
  common::rt::SetThreadIdleHook([] {
    std::lock_guard<std::mutex> lk(mu);
    told.push_back(std::this_thread::get_id());
  });
  auto toldBy = [&](std::thread::id t) {
    std::lock_guard<std::mutex> lk(mu);
    return std::count(told.begin(), told.end(), t);
  };
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
  auto e = std::make_shared<Echo>(sv[0]);
  ASSERT_TRUE(e->Register());
  ASSERT_EQ(::send(sv[1], "x", 1, MSG_NOSIGNAL), 1);
  char b;
  timeval tv{5, 0};
  ::setsockopt(sv[1], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  int fl = ::fcntl(sv[1], F_GETFL);
  ::fcntl(sv[1], F_SETFL, fl & ~O_NONBLOCK);
  ASSERT_EQ(::recv(sv[1], &b, 1, 0), 1);
  const std::thread::id loop = e->holder.load();
  // What the thread told before its loop took the connection counts for nothing here: a loop thread
  // kept from resting by a slow start (or a test thread that lost its CPU between the pool's start and
  // the registration) tells the hook with no connection, as it should.
  const auto before = toldBy(loop);
  // Idle three times over, its connection quiet.
  std::this_thread::sleep_for(common::rt::kThreadIdleAfter * 3);
  EXPECT_EQ(toldBy(loop), before);
  ::close(sv[1]);
  ASSERT_TRUE(e->torn.RecvFor(5s));
  EXPECT_TRUE(Eventually([&] { return toldBy(loop) == before + 1; }));
  std::this_thread::sleep_for(common::rt::kThreadIdleAfter * 2);
  common::rt::SetThreadIdleHook(nullptr);
  EXPECT_EQ(toldBy(loop), before + 1);
}

}  // namespace
}  // namespace ziv::server::poll
