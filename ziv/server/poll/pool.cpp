#include "ziv/server/poll/pool.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <thread>
#include <utility>

#include "common/rt/duration.h"
#include "common/rt/go.h"
#include "ziv/core/logs/logs.h"
#include "ziv/server/poll/descriptors.h"

namespace ziv::server::poll {

namespace logs = ziv::core::logs;

namespace {

// A handler that has waited (for input, a lock, the disk) or computed this long counts as blocked:
// another thread takes over its loop. One that has only waited for a CPU does not. Never scaled down
// with the test builds' durations: it is the loop's latency, not a wait, and a slower (sanitized)
// build with a shorter one would hand off handlers that only wait for a CPU, each to a new thread.
const int64_t kBlockedAfterNs = std::chrono::nanoseconds(std::chrono::milliseconds(20)).count();
// The monitor's pace while handlers run, and while none does.
const auto kMonitorBusyTick = common::rt::Millis(10);
const auto kMonitorIdleTick = common::rt::Millis(100);
// Tasks run back to back before input is looked at again: until none is left, but at most this many
// or for this long (looked at every kTaskClockEvery tasks, and after each turn of a connection that
// had work left: such a turn may write a MiB of an answer). Input read less often comes in larger
// pieces: an HTTP/2 connection's streams, queued behind other connections' streams, answer together
// and its client's next requests gather for one read, instead of a read and a write per few streams.
constexpr int kTasksBeforePoll = 1024;
constexpr int kTaskClockEvery = 16;
const int64_t kTasksForNs = std::chrono::nanoseconds(common::rt::Millis(5)).count();
// Events one wait takes at most. Under load a thread serves the connections of its batch one after
// another; when it blocks in a handler, the rest of its batch goes to the thread that takes its loop.
constexpr int kBatch = 32;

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

[[noreturn]] void Fatal(const char* what) {
  logs::StdLog(std::string("connection pool: ") + what + ": " + std::strerror(errno));
  std::fflush(stderr);
  ::_exit(1);
}

}  // namespace

Task* FuncTask(std::function<void()> fn) { return new Func(std::move(fn)); }

// One loop: an epoll set, its task queue, and the connections it freed lately. One thread at a time
// serves it (its active thread); a handler of that thread that blocks makes another thread the active
// one.
class Loop {
 public:
  Loop() {
    epfd_ = ::epoll_create1(EPOLL_CLOEXEC);
    wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (epfd_ < 0 || wakeFd_ < 0) Fatal("cannot create its epoll set");
    // Edge-triggered: every write wakes the loop once; the counter is never read.
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLET;
    ev.data.ptr = nullptr;
    if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, wakeFd_, &ev) != 0) Fatal("cannot watch its wake-up descriptor");
  }

  int Fd() const { return epfd_; }

  void Push(Task* t) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      run_.Push(t);
      runLen_.fetch_add(1);
    }
    if (sleeping_.load()) Wake();
  }
  Task* Pop() {
    if (runLen_.load(std::memory_order_relaxed) == 0) return nullptr;
    std::lock_guard<std::mutex> lk(mu_);
    Task* t = run_.Pop();
    if (t) runLen_.fetch_sub(1);
    return t;
  }

  // Waits for events (not at all when tasks wait). Frees first what was retired before the last wait:
  // no event of that wait names it any more.
  // timeoutMs: the longest wait (-1: none); *idle tells whether it passed with nothing to do.
  int Wait(epoll_event* evs, int max, int timeoutMs, bool* idle) {
    if (retiredLen_.load(std::memory_order_relaxed) > 0) {
      std::vector<std::shared_ptr<Pollable>> gone;
      {
        std::lock_guard<std::mutex> lk(retireMu_);
        gone.swap(retired_);
        retiredLen_.store(0, std::memory_order_relaxed);
      }
    }
    sleeping_.store(true);
    int timeout = runLen_.load() > 0 ? 0 : timeoutMs;  // a task posted while this thread got ready to sleep
    int n = ::epoll_wait(epfd_, evs, max, timeout);
    sleeping_.store(false, std::memory_order_relaxed);
    *idle = n == 0 && timeout > 0;
    return n;
  }

  // A closed connection: no wait started from now on returns it, but one under way may.
  void Retire(std::shared_ptr<Pollable> p) {
    conns_.fetch_sub(1, std::memory_order_relaxed);
    {
      std::lock_guard<std::mutex> lk(retireMu_);
      retired_.push_back(std::move(p));
      retiredLen_.store(retired_.size(), std::memory_order_relaxed);
    }
    if (sleeping_.load()) Wake();
  }

  std::atomic<int> conns_{0};   // connections registered
  std::atomic<bool> manned_{false};  // some thread serves it (false only while none could be started)

 private:
  void Wake() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t r = ::write(wakeFd_, &one, sizeof one);
  }

  int epfd_ = -1, wakeFd_ = -1;
  std::mutex mu_;
  TaskQueue run_;
  std::atomic<int> runLen_{0};
  std::atomic<bool> sleeping_{false};
  std::mutex retireMu_;
  std::vector<std::shared_ptr<Pollable>> retired_;
  std::atomic<size_t> retiredLen_{0};
};

// One per pool thread.
struct Pool::Slot {
  // 0 outside handlers, the entry time inside one, -1 once handed off.
  std::atomic<int64_t> since{0};
  // The loop the thread serves (taken by whoever hands the thread off).
  std::atomic<Loop*> loop{nullptr};
  // The thread's own view: its loop went to another thread (it learns so when its handler returns).
  bool gone = false;
  // The thread's batch: each entry is claimed (exchanged for null) by the thread or, on hand-off,
  // by whoever hands it off; either way exactly once.
  std::atomic<Pollable*> batch[kBatch] = {};
  std::atomic<uint32_t> events[kBatch] = {};
  // A task the thread runs after its current work (Pool::RunSoon); claimed like a batch entry, so a
  // thread blocked in a handler meanwhile hands it on too.
  std::atomic<Task*> after{nullptr};
  Slot* next = nullptr;
  // The thread, as the monitor looks at it (set before the slot is listed).
  pid_t tid = 0;
  clockid_t cpuClock{};
  bool hasCpuClock = false;
  // The monitor's own notes (under the slots' lock): the handler it last saw (its since), when it first
  // saw it, and the thread's CPU time then (-1: unknown).
  int64_t seenSince = 0, seenAt = 0, cpuAtSeen = -1;
};

namespace {
thread_local Pool::Slot* tl_slot = nullptr;
thread_local std::vector<std::shared_ptr<Pollable>>* tl_kicks = nullptr;
// The task the thread has just run was a connection's turn (Next::kAgain).
thread_local bool tl_turnRan = false;

void KickPending() {
  if (!tl_kicks || tl_kicks->empty()) return;
  std::vector<std::shared_ptr<Pollable>> k;
  k.swap(*tl_kicks);
  for (auto& p : k) p->Kick(kNoteKick);
  k.clear();
  if (tl_kicks->empty()) k.swap(*tl_kicks);  // keep the room
}

// The loop the calling thread serves, if any.
Loop* OwnLoop() { return tl_slot && !tl_slot->gone ? tl_slot->loop.load(std::memory_order_relaxed) : nullptr; }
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
  for (int i = 0; i < target_; ++i) loops_.push_back(new Loop);  // live as long as the process
  for (Loop* l : loops_) Man(l);
  if (!common::rt::Go("HttpPoolMonitor", [this] { Monitor(); })) logs::Error("connection pool: cannot start its monitor task");
}

// Starts a thread that serves l.
bool Pool::Man(Loop* l) {
  threads_.fetch_add(1);
  l->manned_.store(true);
  if (common::rt::Go("HttpWorker", [this, l] { Serve(l); })) return true;
  threads_.fetch_sub(1);
  l->manned_.store(false);
  logs::Error("connection pool: cannot start a thread (%d running, %d blocked)", threads_.load(), handedOff_.load());
  return false;
}

Loop* Pool::NextLoop() { return loops_[nextLoop_.fetch_add(1, std::memory_order_relaxed) % loops_.size()]; }

Loop* Pool::LeastBusyLoop() {
  // From a rotating start, so that loops equally busy take turns.
  size_t n = loops_.size(), start = nextLoop_.fetch_add(1, std::memory_order_relaxed) % n;
  Loop* best = loops_[start];
  int least = best->conns_.load(std::memory_order_relaxed);
  for (size_t i = 1; i < n && least > 0; ++i) {
    Loop* l = loops_[(start + i) % n];
    int c = l->conns_.load(std::memory_order_relaxed);
    if (c < least) {
      best = l;
      least = c;
    }
  }
  return best;
}

void Pool::Post(Task* t) {
  Loop* l = OwnLoop();
  (l ? l : NextLoop())->Push(t);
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

void Pool::Serve(Loop* l) {
  Slot slot;
  slot.loop.store(l);
  slot.tid = static_cast<pid_t>(::gettid());
  slot.hasCpuClock = ::pthread_getcpuclockid(::pthread_self(), &slot.cpuClock) == 0;
  {
    std::lock_guard<std::mutex> lk(slotsMu_);
    slot.next = slots_;
    slots_ = &slot;
  }
  tl_slot = &slot;
  tl_turnRan = false;
  std::vector<std::shared_ptr<Pollable>> kicks;
  tl_kicks = &kicks;
  common::rt::SetThreadBlockingHook(&Pool::Blocking);
  int tasksRun = 0;
  int64_t tasksSince = 0;  // when the first task since input was looked at ran
  // Whether the thread has worked since it last found nothing to do for a while (then it waits without
  // a limit, and tells common::rt::ThreadIdle once when its loop holds no connection: a loop with
  // connections serves them, and their next turn, a new client's handshake, should find the thread's
  // allocator cache where it was).
  bool worked = true;
  const int idleMs = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(common::rt::kThreadIdleAfter).count());
  while (!slot.gone) {
    Task* t = nullptr;
    if (tasksRun < kTasksBeforePoll) {
      if (tasksRun % kTaskClockEvery == 0 && tasksRun > 0 && NowNs() - tasksSince >= kTasksForNs) {
        tasksRun = kTasksBeforePoll;  // long enough: input first
      } else {
        t = l->Pop();
      }
    }
    if (!t) t = slot.after.exchange(nullptr, std::memory_order_acq_rel);
    if (t) {
      if (tasksRun++ == 0) tasksSince = NowNs();
      t->Run();
      if (tl_turnRan) {
        tl_turnRan = false;
        tasksRun += (kTaskClockEvery - tasksRun % kTaskClockEvery) % kTaskClockEvery;  // the clock next
      }
    } else {
      tasksRun = 0;
      KickPending();  // never wait with kicks pending
      if (slot.gone) break;
      if (slot.after.load(std::memory_order_relaxed)) continue;
      epoll_event evs[kBatch];
      bool idle = false;
      int n = l->Wait(evs, kBatch, worked ? std::max(idleMs, 1) : -1, &idle);
      if (idle) {
        worked = false;
        if (l->conns_.load(std::memory_order_relaxed) == 0) common::rt::ThreadIdle();
        continue;
      }
      worked = true;
      if (n < 0 && errno != EINTR) {
        logs::Error("connection pool: epoll_wait: %s", std::strerror(errno));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      int k = 0;
      for (int i = 0; i < n; ++i) {
        if (!evs[i].data.ptr) continue;  // the wake-up descriptor
        slot.events[k].store(evs[i].events, std::memory_order_relaxed);
        slot.batch[k].store(static_cast<Pollable*>(evs[i].data.ptr), std::memory_order_release);
        ++k;
      }
      // Once handed off, the rest of the batch is the stand-in's.
      for (int i = 0; i < k && !slot.gone; ++i) {
        Pollable* p = slot.batch[i].exchange(nullptr, std::memory_order_acq_rel);
        if (p) p->OnEvent(slot.events[i].load(std::memory_order_relaxed));
      }
    }
    if (slot.gone) break;
    while (Task* x = slot.after.exchange(nullptr, std::memory_order_acq_rel)) {
      x->Run();
      if (slot.gone) break;
    }
    if (kicks.size() >= 8) KickPending();
  }
  // Leaving (a handler of this thread blocked and another thread took the loop): what this thread
  // was given to do after its current work (a kick's connection may hand it the connection's next
  // task) goes to the loop.
  for (;;) {
    KickPending();
    Task* x = slot.after.exchange(nullptr, std::memory_order_acq_rel);
    if (!x) break;
    l->Push(x);
  }
  tl_kicks = nullptr;
  common::rt::SetThreadBlockingHook(nullptr);
  tl_slot = nullptr;
  {
    std::lock_guard<std::mutex> lk(slotsMu_);
    for (Slot** p = &slots_; *p; p = &(*p)->next) {
      if (*p == &slot) {
        *p = slot.next;
        break;
      }
    }
  }
  threads_.fetch_sub(1);
}

bool Pool::EnterHandler() {
  if (!tl_slot || tl_slot->since.load(std::memory_order_relaxed) != 0) return false;
  tl_slot->since.store(NowNs(), std::memory_order_relaxed);
  return true;
}

void Pool::LeaveHandler() {
  if (!tl_slot) return;
  if (tl_slot->since.exchange(0) == -1) {
    tl_slot->gone = true;
    Get().handedOff_.fetch_sub(1);
  }
}

// s's thread is in a handler that blocks (its since is -1 now, set by the caller): its loop goes to
// another thread with the rest of its batch and the task it was to run next.
void Pool::HandOff(Slot* s) {
  handedOff_.fetch_add(1);
  Loop* l = s->loop.exchange(nullptr);
  if (!l) return;  // a thread that gave its loop away already
  // Those connections' events were taken from the epoll set: nobody else learns of them. A connection
  // closed meanwhile is kept by its loop until the loop waits again, which no thread does until the
  // stand-in starts.
  for (int i = 0; i < kBatch; ++i) {
    Pollable* p = s->batch[i].exchange(nullptr, std::memory_order_acq_rel);
    if (!p) continue;
    uint32_t ev = s->events[i].load(std::memory_order_relaxed);
    if (auto keep = p->weak_from_this().lock()) l->Push(FuncTask([keep = std::move(keep), ev] { keep->OnEvent(ev); }));
  }
  if (Task* t = s->after.exchange(nullptr, std::memory_order_acq_rel)) l->Push(t);
  Man(l);
}

void Pool::Blocking() {
  Slot* s = tl_slot;
  if (!s) return;
  int64_t v = s->since.load(std::memory_order_relaxed);
  if (!(v > 0 && s->since.compare_exchange_strong(v, -1))) return;
  Loop* l = s->loop.load();
  Get().HandOff(s);
  // Kicks this thread kept for after its current work (answers of streams that ended before this
  // handler) go to the loop's new thread rather than wait for the handler.
  if (l && tl_kicks && !tl_kicks->empty()) {
    l->Push(FuncTask([k = std::exchange(*tl_kicks, {})] {
      for (auto& p : k) p->Kick(kNoteKick);
    }));
  }
}

namespace {

// The CPU time that s's thread has used, or -1.
int64_t ThreadCpuNs(const Pool::Slot& s) {
  timespec ts{};
  if (!s.hasCpuClock || ::clock_gettime(s.cpuClock, &ts) != 0) return -1;
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Whether the thread is running or waits only for a CPU (rather than for input, a lock, the disk).
// False when that cannot be told.
bool Runnable(pid_t tid) {
  char path[48], buf[512];
  std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", static_cast<int>(tid));
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return false;
  buf[n] = 0;
  const char* end = std::strrchr(buf, ')');  // the name, in parentheses, may hold anything
  return end && end[1] == ' ' && end[2] == 'R';
}

// Whether s's handler, busy for kBlockedAfterNs since v, holds its loop: it waits for something, or it
// has computed that long (the time before the monitor first saw it counts as computed, up to half of
// it: the monitor may have been looking only every kMonitorIdleTick). A thread that has only waited for
// a CPU keeps its loop: another thread would wait for one as well, and when the CPUs are flooded every
// such hand-off added a thread, itself waiting its turn, hundreds at once.
bool HoldsItsLoop(const Pool::Slot& s, int64_t v) {
  if (!Runnable(s.tid)) return true;
  const int64_t cpu = ThreadCpuNs(s);
  if (cpu < 0 || s.cpuAtSeen < 0) return true;
  return cpu - s.cpuAtSeen + std::min(s.seenAt - v, kBlockedAfterNs / 2) >= kBlockedAfterNs;
}

}  // namespace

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
        if (s->seenSince != v) {
          s->seenSince = v;
          s->seenAt = now;
          s->cpuAtSeen = ThreadCpuNs(*s);
        }
        if (now - v >= kBlockedAfterNs && HoldsItsLoop(*s, v) && s->since.compare_exchange_strong(v, -1)) HandOff(s);
      }
    }
    // A loop left without a thread (none could be started) is tried again.
    for (Loop* l : loops_)
      if (!l->manned_.load()) Man(l);
    {
      std::lock_guard<std::mutex> lk(sweepMu_);
      for (Sweeper* s : sweepers_) s->Sweep(now);
    }
    // The descriptor limit may be lowered while the process runs: the budget follows it.
    Descriptors::Get().Refresh();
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
  loop_ = Pool::Get().LeastBusyLoop();
  state_.fetch_or(kWantIn);
  // Input only: room for output is watched from the first wait for it on (a Unix socket would
  // otherwise wake its loop each time the peer reads an answer).
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
  ev.data.ptr = this;
  if (::epoll_ctl(loop_->Fd(), EPOLL_CTL_ADD, fd_, &ev) != 0) {
    state_.fetch_and(~kWantIn);
    self_.reset();
    return false;
  }
  loop_->conns_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void Pollable::OnEvent(uint32_t events) {
  uint32_t notes = 0;
  if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) notes |= kNoteIn;
  if (events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) notes |= kNoteOut;
  uint64_t s = state_.load(std::memory_order_acquire);
  for (;;) {
    if (s & kDead) return;
    uint64_t ns;
    if (s & kHeld) {
      ns = s | (static_cast<uint64_t>(notes) << kNoteShift);
    } else if (notes & Wanted(s)) {
      ns = s | kHeld;
    } else {
      // Nobody waits for it. Room for output is looked for only after a write said "try again", so
      // it needs no record; input is kept for the next holder (edges do not repeat).
      uint64_t in = static_cast<uint64_t>(notes & kNoteIn) << kNoteShift;
      if (!in || (s & in)) return;
      ns = s | in;
    }
    if (ns == s || state_.compare_exchange_weak(s, ns)) break;
  }
  if (s & kHeld) return;  // the holder runs the work once more
  if (!(notes & Wanted(s))) return;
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

bool Pollable::WatchOutput() {
  if (outWatched_) return true;
  if (!loop_) return false;
  // Changing the interest reports what is ready now: room that came before is not missed.
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  ev.data.ptr = this;
  outWatched_ = ::epoll_ctl(loop_->Fd(), EPOLL_CTL_MOD, fd_, &ev) == 0;
  return outWatched_;
}

void Pollable::Drive(uint32_t notes) {
  for (;;) {
    Next n = Next::kClose;
    if (!(state_.load(std::memory_order_relaxed) & kClosing)) {
      try {
        n = Serve(notes);
      } catch (...) {
        // A fault while serving ends this connection, never the pool thread's hold on it.
        ziv::core::logs::Error("http: fault serving a connection: %s", common::rt::DescribeCurrentException());
        n = Next::kClose;
      }
    }
    uint64_t want = 0;
    switch (n) {
      case Next::kHold:
        return;
      case Next::kClose: {
        // Every later event and Kick finds it dead; its loop keeps it until no event in flight can
        // name it.
        state_.fetch_or(kDead);
        std::shared_ptr<Pollable> keep = std::move(self_);
        if (loop_) ::epoll_ctl(loop_->Fd(), EPOLL_CTL_DEL, fd_, nullptr);
        Teardown();
        if (loop_ && keep) loop_->Retire(std::move(keep));
        return;
      }
      case Next::kNone:
        break;
      case Next::kRead:
        want = kWantIn;
        break;
      case Next::kWrite:
      case Next::kReadWrite:
        if (!WatchOutput()) {
          notes = 0;  // closes
          state_.fetch_or(kClosing);
          continue;
        }
        want = n == Next::kWrite ? kWantOut : kWantIn | kWantOut;
        break;
      case Next::kAgain: {
        want = kWantIn;
        std::shared_ptr<Pollable> keep = self_;
        Task* t = FuncTask([keep = std::move(keep)] {
          keep->Kick(kNoteIn | kNoteTurn);
          tl_turnRan = true;
        });
        if (loop_) loop_->Push(t);
        else Pool::Get().Post(t);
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
      if (state_.compare_exchange_weak(s, (s & ~(kHeld | kWantIn | kWantOut)) | want)) break;
    }
    if (!again) return;
  }
}

}  // namespace ziv::server::poll
