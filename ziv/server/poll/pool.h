#pragma once
// The connection core: one epoll set for every listener's connections and a pool of threads that wait
// on it. A connection waits for input armed one-shot; the thread that takes its event holds it and
// runs its ready work to completion (read, parse, handler, write), then arms it again. Other threads
// reach a connection only through Kick, which either makes the caller the holder or leaves a note
// for the holder. Handlers may block: a thread inside a handler that blocks (it says so through
// common::rt::WillBlock, or the pool's monitor sees it busy for long) is replaced by another waiting
// thread, so that at least one thread per CPU stays ready for input. The budget of handlers running
// at once is budget.h's.
#include <sys/epoll.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace ziv::server::poll {

// A unit of work run on a pool thread.
class Task {
 public:
  virtual ~Task() = default;
  virtual void Run() = 0;

 private:
  friend class TaskQueue;
  Task* next_ = nullptr;
};

// A FIFO of tasks linked through themselves (not locked: its owner locks it).
class TaskQueue {
 public:
  void Push(Task* t) {
    t->next_ = nullptr;
    if (tail_) tail_->next_ = t;
    else head_ = t;
    tail_ = t;
  }
  Task* Pop() {
    Task* t = head_;
    if (!t) return nullptr;
    head_ = t->next_;
    if (!head_) tail_ = nullptr;
    return t;
  }

 private:
  Task *head_ = nullptr, *tail_ = nullptr;
};

// A task made of a function (deleted after it ran).
Task* FuncTask(std::function<void()> fn);

// What a connection waits for after its work.
enum class Next {
  kRead,       // armed for input
  kWrite,      // armed for output room
  kReadWrite,  // both
  kNone,       // not armed: only a Kick brings it back (its work goes on elsewhere)
  kHold,       // stays held: the caller has handed it to someone who resumes it (Resume)
  kClose,      // done: closed once no event can reach it any more
};

// Notes that bring a connection's work back (as the second argument of Serve).
enum Note : uint32_t {
  kNoteIn = 1,      // input (or the peer's end, or an error) on the socket
  kNoteOut = 2,     // room for output
  kNoteKick = 4,    // something changed (another thread's work for it)
  kNoteTimer = 8,   // its deadline passed
};

// Something registered in the epoll set. Owned through shared_ptr: Register keeps a reference to
// itself until its Teardown ran.
class Pollable : public std::enable_shared_from_this<Pollable> {
 public:
  explicit Pollable(int fd) : fd_(fd) {}
  virtual ~Pollable() = default;
  Pollable(const Pollable&) = delete;
  Pollable& operator=(const Pollable&) = delete;

  // Adds the descriptor to the epoll set, armed for input. False when it could not be added (the
  // caller then closes it).
  bool Register();
  // From any thread: the connection's work runs now on the calling thread when nobody holds it, or
  // its holder runs it once more before letting go.
  void Kick(uint32_t note = kNoteKick);
  // Continues a connection held with Next::kHold (on the calling thread).
  void Resume(uint32_t note = 0);
  // The deadline the monitor watches (steady clock ns; 0: none). Set by the holder before it arms.
  void SetDeadline(std::chrono::steady_clock::time_point t);
  void ClearDeadline() { deadline_.store(0, std::memory_order_relaxed); }
  // For a sweeper: true (once) when the deadline has passed; the sweeper then kicks it with
  // kNoteTimer, and TimedOut tells the holder.
  bool MarkExpired(int64_t nowNs) {
    int64_t d = deadline_.load(std::memory_order_relaxed);
    return d > 0 && d <= nowNs && deadline_.compare_exchange_strong(d, -1);
  }
  bool TimedOut() const { return deadline_.load(std::memory_order_relaxed) == -1; }
  bool Dead() const { return state_.load(std::memory_order_acquire) & kDead; }

 protected:
  // The connection's work, run by its holder. notes: what brought it back (Note bits).
  virtual Next Serve(uint32_t notes) = 0;
  // Called once by the last holder when closed: no event can arrive any more. Close the descriptor,
  // report, release references. The object stays valid for those who still hold a shared_ptr.
  virtual void Teardown() = 0;
  const int fd_;

 private:
  friend class Pool;
  void OnEvent(uint32_t events);
  void Drive(uint32_t notes);
  bool Arm(uint32_t events);

  static constexpr uint64_t kHeld = 1, kArmed = 2, kClosing = 4, kDead = 8;
  static constexpr int kNoteShift = 8;
  std::atomic<uint64_t> state_{0};
  std::atomic<int64_t> deadline_{0};
  uint32_t armedFor_ = 0;           // the interest of the last arming (holder only)
  std::shared_ptr<Pollable> self_;  // from Register until Teardown
};

// Something that keeps connections with deadlines: the monitor calls Sweep now and then.
class Sweeper {
 public:
  virtual ~Sweeper() = default;
  // Kicks (through Pool::Post) every connection whose deadline passed.
  virtual void Sweep(int64_t nowNs) = 0;
};

class Pool {
 public:
  // The process's pool (started at first use).
  static Pool& Get();

  int EpollFd() const { return epfd_; }
  // Runs t on a pool thread soon. No budget is taken.
  void Post(Task* t);
  // Runs t on this thread after its current work when the caller is a pool thread, else Post.
  void RunSoon(Task* t);
  // Kicks p once the calling pool thread is done with its current work (at once on other threads);
  // kicks of one connection asked meanwhile make one.
  static void KickSoon(const std::shared_ptr<Pollable>& p);

  // ---- handlers that may block ----
  // Around a handler (a request or a stream) on a pool thread; no effect on other threads.
  static void EnterHandler();
  static void LeaveHandler();
  // The calling handler is about to wait: another thread takes over waiting for input.
  static void Blocking();

  // ---- deadlines ----
  void AddSweeper(Sweeper* s);
  void RemoveSweeper(Sweeper* s);

  // Threads of the pool and those of them blocked in handlers.
  int Threads() const { return threads_.load(); }
  int HandedOff() const { return handedOff_.load(); }
  int Target() const { return target_; }

  static int64_t NowNs();

 public:
  struct Slot;  // one per pool thread

 private:
  Pool();
  void Loop();
  void Monitor();
  void EnsureActive();
  bool Surplus() const;
  void HandOff(Slot* s);
  Task* PopTask();
  void Wake();

  int epfd_ = -1, wakeFd_ = -1;
  int target_ = 2;
  std::atomic<int> threads_{0}, handedOff_{0}, sleepers_{0};

  std::mutex runMu_;
  TaskQueue run_;
  std::atomic<int> runLen_{0};

  std::mutex slotsMu_;
  Slot* slots_ = nullptr;
  std::mutex sweepMu_;
  std::vector<Sweeper*> sweepers_;
};

// RAII for Pool::EnterHandler / LeaveHandler.
struct HandlerScope {
  HandlerScope() { Pool::EnterHandler(); }
  ~HandlerScope() { Pool::LeaveHandler(); }
  HandlerScope(const HandlerScope&) = delete;
  HandlerScope& operator=(const HandlerScope&) = delete;
};

}  // namespace ziv::server::poll
