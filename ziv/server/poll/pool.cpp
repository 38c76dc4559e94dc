#include "ziv/server/poll/pool.h"

#include <sched.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "common/rt/duration.h"
#include "common/rt/go.h"
#include "ziv/core/logs/logs.h"

namespace ziv::server::poll {

namespace logs = ziv::core::logs;

namespace {

// A thread of the pool waiting this long for input retires when more than enough threads wait.
constexpr int kIdleRetireMs = 5000;
// A handler busy this long counts as blocked: another thread takes over waiting for input.
const int64_t kBlockedAfterNs = std::chrono::nanoseconds(common::rt::Millis(20)).count();
// The monitor's pace while handlers run, and while none does.
const auto kMonitorBusyTick = common::rt::Millis(10);
const auto kMonitorIdleTick = common::rt::Millis(100);
// Tasks run back to back before input is looked at again.
constexpr int kTasksBeforePoll = 16;

class Func final : public Task {
 public:
  explicit Func(std::function<void()> f) : f_(std::move(f)) {}
  void Run() override {
    std::unique_ptr<Func> self(this);
    f_();
  }

 private:
  std::function<void()> f_;
};

int CpuCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  int n = 0;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) n = CPU_COUNT(&set);
  if (n <= 0) n = static_cast<int>(std::thread::hardware_concurrency());
  return n < 2 ? 2 : n;
}

}  // namespace

Task* FuncTask(std::function<void()> fn) { return new Func(std::move(fn)); }

// One per pool thread: 0 outside handlers, the entry time inside one, -1 once handed off.
// Events one wait takes at most. Under load a thread serves the connections of its batch one after
// another; when it blocks in a handler, the rest of its batch goes to the other threads.
constexpr int kBatch = 8;

struct Pool::Slot {
  std::atomic<int64_t> since{0};
  // The thread's batch: each entry is claimed (exchanged for null) by the thread or, on hand-off,
  // by whoever hands it off; either way exactly once.
  std::atomic<Pollable*> batch[kBatch] = {};
  std::atomic<uint32_t> events[kBatch] = {};
  // A task the thread runs after its current work (Pool::RunSoon); claimed like a batch entry, so a
  // thread blocked in a handler meanwhile hands it on too.
  std::atomic<Task*> after{nullptr};
  Slot* next = nullptr;
};

namespace {
thread_local Pool::Slot* tl_slot = nullptr;
thread_local std::vector<std::shared_ptr<Pollable>>* tl_kicks = nullptr;

void KickPending() {
  if (!tl_kicks || tl_kicks->empty()) return;
  std::vector<std::shared_ptr<Pollable>> k;
  k.swap(*tl_kicks);
  for (auto& p : k) p->Kick(kNoteKick);
  k.clear();
  if (tl_kicks->empty()) k.swap(*tl_kicks);  // keep the room
}
}  // namespace

int64_t Pool::NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

Pool& Pool::Get() {
  static Pool* p = new Pool;  // lives as long as the process
  return *p;
}

Pool::Pool() {
  target_ = CpuCount();
  epfd_ = ::epoll_create1(EPOLL_CLOEXEC);
  wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (epfd_ < 0 || wakeFd_ < 0) {
    logs::StdLog(std::string("connection pool: cannot create its epoll set: ") + std::strerror(errno));
    std::fflush(stderr);
    ::_exit(1);
  }
  // Edge-triggered: every write wakes one waiting thread; the counter is never read.
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLET;
  ev.data.ptr = nullptr;
  ::epoll_ctl(epfd_, EPOLL_CTL_ADD, wakeFd_, &ev);
  EnsureActive();
  if (!common::rt::Go("HttpPoolMonitor", [this] { Monitor(); })) logs::Error("connection pool: cannot start its monitor task");
}

void Pool::EnsureActive() {
  for (;;) {
    int t = threads_.load(), b = handedOff_.load();
    if (t - b >= target_) return;
    if (!threads_.compare_exchange_weak(t, t + 1)) continue;
    if (!common::rt::Go("HttpWorker", [this] { Loop(); })) {
      threads_.fetch_sub(1);
      logs::Error("connection pool: cannot start a thread (%d running, %d blocked)", t, b);
      return;
    }
  }
}

bool Pool::Surplus() const { return threads_.load() - handedOff_.load() > target_; }

void Pool::Wake() {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t r = ::write(wakeFd_, &one, sizeof one);
}

void Pool::Post(Task* t) {
  {
    std::lock_guard<std::mutex> lk(runMu_);
    run_.Push(t);
    runLen_.fetch_add(1);
  }
  if (sleepers_.load() > 0) Wake();
}

void Pool::KickSoon(const std::shared_ptr<Pollable>& p) {
  if (!tl_slot || !tl_kicks || tl_slot->since.load(std::memory_order_relaxed) != 0) {
    p->Kick(kNoteKick);
    return;
  }
  for (auto& q : *tl_kicks)
    if (q == p) return;
  tl_kicks->push_back(p);
}

void Pool::RunSoon(Task* t) {
  // Kept for later only by a thread outside a handler: a handler may go on for long.
  if (tl_slot && !tl_slot->after.load(std::memory_order_relaxed) &&
      tl_slot->since.load(std::memory_order_relaxed) == 0) {
    tl_slot->after.store(t, std::memory_order_release);
    return;
  }
  Post(t);
}

Task* Pool::PopTask() {
  if (runLen_.load(std::memory_order_relaxed) == 0) return nullptr;
  std::lock_guard<std::mutex> lk(runMu_);
  Task* t = run_.Pop();
  if (t) runLen_.fetch_sub(1);
  return t;
}

void Pool::Loop() {
  Slot slot;
  {
    std::lock_guard<std::mutex> lk(slotsMu_);
    slot.next = slots_;
    slots_ = &slot;
  }
  tl_slot = &slot;
  std::vector<std::shared_ptr<Pollable>> kicks;
  tl_kicks = &kicks;
  common::rt::SetThreadBlockingHook(&Pool::Blocking);
  int tasksRun = 0;
  for (;;) {
    Task* t = tasksRun < kTasksBeforePoll ? PopTask() : nullptr;
    if (!t) t = slot.after.exchange(nullptr, std::memory_order_acq_rel);
    if (t) {
      ++tasksRun;
      // Wake-ups of waiting threads may have merged: pass one on while tasks are left.
      if (runLen_.load() > 0 && sleepers_.load() > 0) Wake();
      t->Run();
    } else {
      tasksRun = 0;
      KickPending();  // never wait with kicks pending
      if (slot.after.load(std::memory_order_relaxed)) continue;
      epoll_event evs[kBatch];
      int timeout = kIdleRetireMs;
      sleepers_.fetch_add(1);
      if (runLen_.load() > 0) timeout = 0;  // a task posted while this thread got ready to sleep
      int n = ::epoll_wait(epfd_, evs, kBatch, timeout);
      sleepers_.fetch_sub(1);
      if (n < 0 && errno != EINTR) {
        logs::Error("connection pool: epoll_wait: %s", std::strerror(errno));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (n == 0 && timeout > 0) {
        // Idle for long: leave when more than enough threads wait.
        int th = threads_.load();
        if (th - handedOff_.load() > target_ && threads_.compare_exchange_strong(th, th - 1)) break;
      }
      int k = 0;
      for (int i = 0; i < n; ++i) {
        if (!evs[i].data.ptr) continue;  // the wake-up descriptor
        slot.events[k].store(evs[i].events, std::memory_order_relaxed);
        slot.batch[k].store(static_cast<Pollable*>(evs[i].data.ptr), std::memory_order_release);
        ++k;
      }
      for (int i = 0; i < k; ++i) {
        Pollable* p = slot.batch[i].exchange(nullptr, std::memory_order_acq_rel);
        if (p) p->OnEvent(slot.events[i].load(std::memory_order_relaxed));
      }
    }
    while (Task* x = slot.after.exchange(nullptr, std::memory_order_acq_rel)) x->Run();
    if (kicks.size() >= 8 || runLen_.load(std::memory_order_relaxed) == 0) KickPending();
    // A thread back from a handler that blocked leaves when its stand-in is still at work.
    int th = threads_.load();
    if (th - handedOff_.load() > target_ && threads_.compare_exchange_strong(th, th - 1)) break;
  }
  // Leaving: what this thread was given to do after its current work (a kick's connection may hand
  // it the connection's next task) goes to the others.
  for (;;) {
    KickPending();
    Task* x = slot.after.exchange(nullptr, std::memory_order_acq_rel);
    if (!x) break;
    Post(x);
  }
  tl_kicks = nullptr;
  common::rt::SetThreadBlockingHook(nullptr);
  tl_slot = nullptr;
  std::lock_guard<std::mutex> lk(slotsMu_);
  for (Slot** p = &slots_; *p; p = &(*p)->next) {
    if (*p == &slot) {
      *p = slot.next;
      break;
    }
  }
}

void Pool::EnterHandler() {
  if (tl_slot) tl_slot->since.store(NowNs(), std::memory_order_relaxed);
}

void Pool::LeaveHandler() {
  if (!tl_slot) return;
  if (tl_slot->since.exchange(0) == -1) Get().handedOff_.fetch_sub(1);
}

void Pool::HandOff(Slot* s) {
  handedOff_.fetch_add(1);
  EnsureActive();
  // What is left of the blocked thread's batch, and the task it was to run next, goes to the others. Its connections' events were
  // taken from the epoll set, so nobody else can reach them: they stay alive until handled.
  for (auto& b : s->batch)
    if (Pollable* p = b.exchange(nullptr, std::memory_order_acq_rel))
      Post(FuncTask([p] { p->OnEvent(EPOLLIN | EPOLLOUT); }));
  if (Task* t = s->after.exchange(nullptr, std::memory_order_acq_rel)) Post(t);
}

void Pool::Blocking() {
  Slot* s = tl_slot;
  if (!s) return;
  int64_t v = s->since.load(std::memory_order_relaxed);
  if (v > 0 && s->since.compare_exchange_strong(v, -1)) Get().HandOff(s);
}

void Pool::Monitor() {
  for (;;) {
    int64_t now = NowNs();
    bool busy = false;
    {
      std::lock_guard<std::mutex> lk(slotsMu_);
      for (Slot* s = slots_; s; s = s->next) {
        int64_t v = s->since.load(std::memory_order_relaxed);
        if (v <= 0) continue;
        busy = true;
        if (now - v >= kBlockedAfterNs && s->since.compare_exchange_strong(v, -1)) HandOff(s);
      }
    }
    {
      std::lock_guard<std::mutex> lk(sweepMu_);
      for (Sweeper* s : sweepers_) s->Sweep(now);
    }
    std::this_thread::sleep_for(busy ? kMonitorBusyTick : kMonitorIdleTick);
  }
}

void Pool::AddSweeper(Sweeper* s) {
  std::lock_guard<std::mutex> lk(sweepMu_);
  sweepers_.push_back(s);
}

void Pool::RemoveSweeper(Sweeper* s) {
  std::lock_guard<std::mutex> lk(sweepMu_);
  std::erase(sweepers_, s);
}

// ---- pollable ----

void Pollable::SetDeadline(std::chrono::steady_clock::time_point t) {
  deadline_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count(),
                  std::memory_order_relaxed);
}

bool Pollable::Register() {
  self_ = shared_from_this();
  armedFor_ = EPOLLIN;
  state_.fetch_or(kArmed);
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  ev.data.ptr = this;
  if (::epoll_ctl(Pool::Get().EpollFd(), EPOLL_CTL_ADD, fd_, &ev) != 0) {
    state_.fetch_and(~kArmed);
    self_.reset();
    return false;
  }
  return true;
}

void Pollable::OnEvent(uint32_t events) {
  uint32_t notes = 0;
  if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) notes |= kNoteIn;
  if (events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) notes |= kNoteOut;
  uint64_t s = state_.load();
  for (;;) {
    uint64_t ns = s & ~kArmed;
    if (s & kHeld) ns |= static_cast<uint64_t>(notes) << kNoteShift;
    else ns |= kHeld;
    if (state_.compare_exchange_weak(s, ns)) break;
  }
  if (s & kHeld) return;  // the holder runs the work once more
  Drive(notes);
}

void Pollable::Kick(uint32_t note) {
  uint64_t s = state_.load();
  for (;;) {
    if (s & kDead) return;
    uint64_t ns = (s & kHeld) ? s | (static_cast<uint64_t>(note) << kNoteShift) : s | kHeld;
    if (state_.compare_exchange_weak(s, ns)) break;
  }
  if (s & kHeld) return;
  Drive(note);
}

void Pollable::Resume(uint32_t note) { Drive(note); }

bool Pollable::Arm(uint32_t events) {
  // Still armed for the same: nothing to change (an event that fires meanwhile leaves a note).
  if ((state_.load() & kArmed) && armedFor_ == events) return true;
  armedFor_ = events;
  state_.fetch_or(kArmed);
  epoll_event ev{};
  ev.events = events | EPOLLRDHUP | EPOLLONESHOT;
  ev.data.ptr = this;
  if (::epoll_ctl(Pool::Get().EpollFd(), EPOLL_CTL_MOD, fd_, &ev) == 0) return true;
  state_.fetch_and(~kArmed);
  return false;
}

void Pollable::Drive(uint32_t notes) {
  for (;;) {
    Next n = Next::kClose;
    if (!(state_.load() & kClosing)) {
      try {
        n = Serve(notes);
      } catch (...) {
        // A fault while serving ends this connection, never the pool thread's hold on it.
        ziv::core::logs::Error("http: fault serving a connection: %s", common::rt::DescribeCurrentException());
        n = Next::kClose;
      }
    }
    switch (n) {
      case Next::kHold:
        return;
      case Next::kClose: {
        uint64_t s = state_.fetch_or(kClosing) | kClosing;
        if (!(s & kArmed)) {
          // No event can reach it any more, and every later Kick finds it dead.
          state_.fetch_or(kDead);
          std::shared_ptr<Pollable> keep = std::move(self_);
          ::epoll_ctl(Pool::Get().EpollFd(), EPOLL_CTL_DEL, fd_, nullptr);
          Teardown();
          return;
        }
        // Armed: force its event; whoever takes it finishes the close.
        ::shutdown(fd_, SHUT_RDWR);
        break;
      }
      case Next::kNone:
        break;
      case Next::kRead:
      case Next::kWrite:
      case Next::kReadWrite: {
        uint32_t ev = n == Next::kRead ? EPOLLIN : n == Next::kWrite ? EPOLLOUT : EPOLLIN | EPOLLOUT;
        if (!Arm(ev)) {
          state_.fetch_or(kClosing);
          notes = 0;
          continue;
        }
        break;
      }
    }
    // Let go, unless notes came in meanwhile: then the work runs once more.
    uint64_t s = state_.load();
    bool again = false;
    for (;;) {
      uint64_t pending = s >> kNoteShift;
      if (pending) {
        if (state_.compare_exchange_weak(s, s & ((uint64_t{1} << kNoteShift) - 1))) {
          notes = static_cast<uint32_t>(pending);
          again = true;
          break;
        }
        continue;
      }
      if (state_.compare_exchange_weak(s, s & ~kHeld)) break;
    }
    if (!again) return;
  }
}

}  // namespace ziv::server::poll
