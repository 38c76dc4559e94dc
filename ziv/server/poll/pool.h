#pragma once
// The connection core: a loop per CPU the process may run on, each with its own epoll set and task
// queue, served by one thread at a time. A connection is registered on one loop when accepted and
// stays there, edge-triggered for input and output, so a busy connection costs no epoll call per
// request. The thread that takes a connection's event holds it and runs its ready work to completion
// (read, parse, handler, write). Other threads reach a connection only through Kick, which either
// makes the caller the holder or leaves a note for the holder. Handlers may block: a thread inside a
// handler that blocks (it says so through common::rt::WillBlock, or the pool's monitor sees it busy for
// long) gives its loop to another thread, so that every loop stays ready for input. The budget of
// handlers running at once is budget.h's.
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

// What a connection waits for after its work. Events are edge-triggered: kRead, kWrite and kReadWrite
// may be returned only once the socket said "try again" for what is waited for (or a read came back
// short), since nothing more comes until something new arrives; with input left to read (or output
// left for a later turn), kAgain.
enum class Next {
  kRead,       // waits for input
  kWrite,      // waits for output room
  kReadWrite,  // both
  kAgain,      // work is left: served again after the loop's other ready work (kNoteIn | kNoteTurn)
  kNone,       // waits for nothing: only a Kick brings it back (its work goes on elsewhere)
  kHold,       // stays held: the caller has handed it to someone who resumes it (Resume)
  kClose,      // done: closed at once, freed once no event in flight can reach it any more
};

// Notes that bring a connection's work back (as the second argument of Serve).
enum Note : uint32_t {
  kNoteIn = 1,      // input (or the peer's end, or an error) on the socket
  kNoteOut = 2,     // room for output
  kNoteKick = 4,    // something changed (another thread's work for it)
  kNoteTimer = 8,   // its deadline passed
  kNoteTurn = 16,   // its turn came back after it returned kAgain (with kNoteIn)
};

class Loop;

// Something registered in a loop's epoll set. Owned through shared_ptr: Register keeps a reference to
// itself until its Teardown ran (and its loop drops it once no event in flight can name it).
class Pollable : public std::enable_shared_from_this<Pollable> {
 public:
  explicit Pollable(int fd) : fd_(fd) {}
  virtual ~Pollable() = default;
  Pollable(const Pollable&) = delete;
  Pollable& operator=(const Pollable&) = delete;

  // Adds the descriptor to the epoll set of the least busy loop, waiting for input. False when it could
  // not be added (the caller then closes it).
  bool Register();
  // From any thread: the connection's work runs now on the calling thread when nobody holds it, or
  // its holder runs it once more before letting go.
  void Kick(uint32_t note = kNoteKick);
  // Continues a connection held with Next::kHold (on the calling thread).
  void Resume(uint32_t note = 0);
  // The deadline the monitor watches (steady clock ns; 0: none). Set by the holder before it lets go.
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
  friend class Loop;
  void OnEvent(uint32_t events);
  void Drive(uint32_t notes);
  bool WatchOutput();

  // The state word: who holds it, what it waits for while nobody does, notes for the holder (or, for
  // input that came while nobody waited for it, for the next holder).
  static constexpr uint64_t kHeld = 1, kWantIn = 2, kWantOut = 4, kDead = 8, kClosing = 16;
  static constexpr int kNoteShift = 8;
  // The notes a connection in state s waits for.
  static uint32_t Wanted(uint64_t s) {
    return ((s & kWantIn) ? uint32_t{kNoteIn} : 0u) | ((s & kWantOut) ? uint32_t{kNoteOut} : 0u);
  }
  std::atomic<uint64_t> state_{0};
  std::atomic<int64_t> deadline_{0};
  Loop* loop_ = nullptr;            // set by Register
  bool outWatched_ = false;         // the epoll set reports room for output too (holder only)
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

  // Runs t on a pool thread soon (on the caller's loop when it is a loop's thread). No budget is taken.
  void Post(Task* t);
  // Runs t on this thread after its current work when the caller is a pool thread, else Post.
  void RunSoon(Task* t);
  // Kicks p once the calling pool thread is done with its current work (at once on other threads);
  // kicks of one connection asked meanwhile make one.
  static void KickSoon(const std::shared_ptr<Pollable>& p);

  // ---- handlers that may block ----
  // Around a handler (a request or a stream) on a pool thread; no effect on other threads. EnterHandler
  // is false (and the caller must not leave) on other threads and inside a handler already: work done
  // on a handler's thread (a connection it kicks) is the handler's.
  static bool EnterHandler();
  static void LeaveHandler();
  // The calling handler is about to wait: another thread takes over waiting for input.
  static void Blocking();

  // ---- deadlines ----
  void AddSweeper(Sweeper* s);
  void RemoveSweeper(Sweeper* s);

  // Threads of the pool, those of them blocked in handlers, and the loops (one per usable CPU).
  int Threads() const { return threads_.load(); }
  int HandedOff() const { return handedOff_.load(); }
  int Target() const { return target_; }

  static int64_t NowNs();

 public:
  struct Slot;  // one per pool thread

 private:
  friend class Pollable;
  Pool();
  // Serves loop l until this thread gives it to another (a handler of it blocked).
  void Serve(Loop* l);
  bool Man(Loop* l);
  void Monitor();
  void HandOff(Slot* s);
  Loop* NextLoop();
  Loop* LeastBusyLoop();

  int target_ = 2;
  std::vector<Loop*> loops_;  // fixed after construction
  std::atomic<uint32_t> nextLoop_{0};
  std::atomic<int> threads_{0}, handedOff_{0};

  std::mutex slotsMu_;
  Slot* slots_ = nullptr;
  std::mutex sweepMu_;
  std::vector<Sweeper*> sweepers_;
};

// RAII for Pool::EnterHandler / LeaveHandler; a scope inside another is part of the outer one.
struct HandlerScope {
  HandlerScope() : entered_(Pool::EnterHandler()) {}
  ~HandlerScope() {
    if (entered_) Pool::LeaveHandler();
  }
  HandlerScope(const HandlerScope&) = delete;
  HandlerScope& operator=(const HandlerScope&) = delete;

 private:
  const bool entered_;
};

}  // namespace ziv::server::poll
