#include "common/rt/go.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <typeinfo>
#include <vector>

#include <cxxabi.h>

#include "common/rt/duration.h"

namespace common::rt {
namespace {

std::atomic<FaultReporter> g_reporter{nullptr};
thread_local BlockingHook tl_blockingHook = nullptr;

// ---- running tasks by label ----
// A fixed table of label slots. A slot holds its label while tasks under it run and gives its place back
// when the last of them ends, so a process that starts tasks under ever new labels over its life (one per
// channel, per server) never runs out. When every slot holds a running label, a task is counted under the
// catch-all slot, which has its name from the start.

struct LabelSlot {
  std::string name;             // written under the table's lock while no task of the slot runs
  size_t hash = 0;
  bool held = false;            // named and found through the index (under the lock)
  std::atomic<int> running{0};  // raised under the lock, lowered anywhere
};
constexpr size_t kLabelSlots = 1024;
constexpr size_t kLabelIndex = 2 * kLabelSlots;  // open addressing, linear probing, at most half full

struct LabelTable {
  std::mutex mu;
  LabelSlot slots[kLabelSlots];
  uint16_t index[kLabelIndex] = {};  // a slot's number + 1; 0 for an empty place
  uint16_t free[kLabelSlots];        // the slots no label holds
  size_t freeCount = kLabelSlots;
  LabelSlot other{"(other)"};  // every label while the table is full

  LabelTable() {
    for (size_t i = 0; i < kLabelSlots; ++i) free[i] = static_cast<uint16_t>(kLabelSlots - 1 - i);
  }
  static size_t Home(size_t h) { return h & (kLabelIndex - 1); }
  static size_t Next(size_t i) { return (i + 1) & (kLabelIndex - 1); }
  uint16_t Number(const LabelSlot& s) const { return static_cast<uint16_t>(&s - slots); }

  // The slot of `label`, with one more task counted on it.
  LabelSlot* Intern(const std::string& label) {
    size_t h = std::hash<std::string>{}(label);
    std::lock_guard<std::mutex> lk(mu);
    size_t i = Home(h);
    for (; index[i]; i = Next(i)) {
      LabelSlot& s = slots[index[i] - 1];
      if (s.hash == h && s.name == label) {
        s.running.fetch_add(1, std::memory_order_relaxed);
        return &s;
      }
    }
    LabelSlot* s = &other;
    if (freeCount > 0) {
      uint16_t n = free[--freeCount];
      s = &slots[n];
      s->name = label;
      s->hash = h;
      s->held = true;
      index[i] = n + 1;
    }
    s->running.fetch_add(1, std::memory_order_relaxed);
    return s;
  }

  // Gives the slot's place back once no task of it runs (whoever lowered its count to 0 calls this; a task
  // started meanwhile keeps it).
  void Release(LabelSlot& s) {
    std::lock_guard<std::mutex> lk(mu);
    if (!s.held || s.running.load(std::memory_order_acquire) != 0) return;
    Unindex(s);
    s.held = false;
    free[freeCount++] = Number(s);
  }

  // Takes the index's entry of `s` out, moving back the entries after it that had probed past it.
  void Unindex(const LabelSlot& s) {
    size_t i = Home(s.hash);
    while (index[i] != Number(s) + 1) i = Next(i);
    for (size_t j = Next(i); index[j]; j = Next(j)) {
      size_t home = Home(slots[index[j] - 1].hash);
      bool stays = i <= j ? (i < home && home <= j) : (i < home || home <= j);
      if (stays) continue;
      index[i] = index[j];
      i = j;
    }
    index[i] = 0;
  }
};

LabelTable& Labels() {
  static LabelTable* t = new LabelTable;  // lives as long as the process
  return *t;
}

std::atomic<int> g_total{0};

// ---- parked threads, per stack size ----

struct Worker {
  std::mutex mu;
  std::condition_variable cv;
  std::function<void()> fn;
  LabelSlot* slot = nullptr;
  bool has = false;
  size_t stack = 0;
};

struct Park {
  size_t stack = 0;
  std::mutex mu;
  std::vector<Worker*> idle;
};

// A parked thread ends after this long without a task.
const std::chrono::nanoseconds kParkIdle = Seconds(10);

std::atomic<IdleHook> g_idleHook{nullptr};

std::mutex g_parksMu;
std::vector<Park*> g_parks;  // never shrunk: a few stack sizes at most

Park& ParkFor(size_t stack) {
  std::lock_guard<std::mutex> lk(g_parksMu);
  for (Park* p : g_parks)
    if (p->stack == stack) return *p;
  auto* p = new Park;  // lives as long as the process
  p->stack = stack;
  g_parks.push_back(p);
  return *p;
}

// The park of the default stack size, found without a lock.
Park& DefaultPark() {
  static Park& p = ParkFor(kTaskStackSize);
  return p;
}

// Release: whoever sees the count drop also sees everything the task did.
void Finished(LabelSlot* s) {
  if (s->running.fetch_sub(1, std::memory_order_acq_rel) == 1 && s != &Labels().other) Labels().Release(*s);
  g_total.fetch_sub(1, std::memory_order_acq_rel);
}

void NameThread(const std::string& label) {
  thread_local char current[16] = {0};
  char want[16] = {0};
  std::strncpy(want, label.c_str(), 15);
  if (std::memcmp(want, current, sizeof want) == 0) return;
  std::memcpy(current, want, sizeof want);
  pthread_setname_np(pthread_self(), want);
}

void* Trampoline(void* p) {
  auto* w = static_cast<Worker*>(p);
  Park& park = w->stack == kTaskStackSize ? DefaultPark() : ParkFor(w->stack);
  std::unique_lock<std::mutex> lk(w->mu);
  for (;;) {
    std::function<void()> fn = std::move(w->fn);
    LabelSlot* slot = w->slot;
    w->has = false;
    lk.unlock();
    NameThread(slot->name);
    tl_blockingHook = nullptr;
    try {
      fn();
    } catch (...) {
      std::string what = DescribeCurrentException();
      if (auto r = g_reporter.load()) r(slot->name, what);
    }
    fn = nullptr;  // the task's captures go before the thread parks
    tl_blockingHook = nullptr;
    Finished(slot);
    {
      std::lock_guard<std::mutex> pk(park.mu);
      park.idle.push_back(w);
    }
    lk.lock();
    bool has = w->cv.wait_for(lk, kThreadIdleAfter, [&] { return w->has; });
    if (!has) {
      lk.unlock();
      ThreadIdle();
      lk.lock();
      has = w->cv.wait_for(lk, kParkIdle - kThreadIdleAfter, [&] { return w->has; });
    }
    if (!has) {
      // Idle for long: end the thread unless someone has just taken it from the park.
      bool mine = false;
      {
        std::lock_guard<std::mutex> pk(park.mu);
        for (size_t i = 0; i < park.idle.size(); ++i) {
          if (park.idle[i] == w) {
            park.idle[i] = park.idle.back();
            park.idle.pop_back();
            mine = true;
            break;
          }
        }
      }
      if (mine) break;
      w->cv.wait(lk, [&] { return w->has; });
    }
  }
  lk.unlock();
  delete w;
  return nullptr;
}

}  // namespace

void SetFaultReporter(FaultReporter r) { g_reporter.store(r); }

bool Go(std::string label, std::function<void()> fn, size_t stack) {
  LabelSlot* slot = Labels().Intern(label);
  g_total.fetch_add(1, std::memory_order_relaxed);
  Park& park = stack == kTaskStackSize ? DefaultPark() : ParkFor(stack);
  Worker* w = nullptr;
  {
    std::lock_guard<std::mutex> pk(park.mu);
    if (!park.idle.empty()) {
      w = park.idle.back();
      park.idle.pop_back();
    }
  }
  if (w) {
    std::lock_guard<std::mutex> lk(w->mu);
    w->fn = std::move(fn);
    w->slot = slot;
    w->has = true;
    w->cv.notify_one();
    return true;
  }
  w = new Worker;
  w->fn = std::move(fn);
  w->slot = slot;
  w->has = true;
  w->stack = stack;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t t;
  int rc = pthread_create(&t, &attr, Trampoline, w);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    Finished(slot);
    delete w;
    return false;
  }
  return true;
}

uint64_t TaskId() {
  thread_local uint64_t id = static_cast<uint64_t>(::syscall(SYS_gettid));
  return id;
}

std::map<std::string, int> RunningTasks() {
  std::map<std::string, int> r;
  auto add = [&](const LabelSlot& s) {
    int n = s.running.load(std::memory_order_acquire);
    if (n > 0) r[s.name] += n;
  };
  LabelTable& t = Labels();
  std::lock_guard<std::mutex> lk(t.mu);
  for (const auto& s : t.slots)
    if (s.held) add(s);
  add(t.other);
  return r;
}

size_t HeldTaskLabels() {
  LabelTable& t = Labels();
  std::lock_guard<std::mutex> lk(t.mu);
  return kLabelSlots - t.freeCount;
}

size_t TaskLabelCapacity() { return kLabelSlots; }

int RunningTaskCount() { return g_total.load(std::memory_order_acquire); }

int ParkedThreadCount() {
  std::lock_guard<std::mutex> lk(g_parksMu);
  int n = 0;
  for (Park* p : g_parks) {
    std::lock_guard<std::mutex> pk(p->mu);
    n += static_cast<int>(p->idle.size());
  }
  return n;
}

void SetThreadBlockingHook(BlockingHook h) { tl_blockingHook = h; }

const std::chrono::nanoseconds kThreadIdleAfter = Seconds(1);

void SetThreadIdleHook(IdleHook h) { g_idleHook.store(h, std::memory_order_release); }

void ThreadIdle() {
  if (IdleHook h = g_idleHook.load(std::memory_order_acquire)) h();
}

void WillBlock() {
  if (BlockingHook h = tl_blockingHook) h();
}

std::string DescribeCurrentException() {
  auto ep = std::current_exception();
  if (!ep) return "unknown fault";
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    int st = 0;
    char* dn = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &st);
    std::string r = std::string(dn && st == 0 ? dn : typeid(e).name()) + ": " + e.what();
    std::free(dn);
    return r;
  } catch (int v) {
    return std::to_string(v);
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s ? s : "";
  } catch (...) {
    return "unknown fault";
  }
}

}  // namespace common::rt
