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

// ---- running tasks by label: an open-addressing table of interned labels, never shrunk ----

struct LabelSlot {
  std::atomic<const std::string*> name{nullptr};
  std::atomic<int> running{0};
};
constexpr size_t kLabelSlots = 1024;
LabelSlot g_labels[kLabelSlots];
LabelSlot g_otherLabel;  // every label once the table is full
std::atomic<int> g_total{0};

LabelSlot* Intern(const std::string& label) {
  size_t h = std::hash<std::string>{}(label);
  for (size_t i = 0; i < kLabelSlots; ++i) {
    LabelSlot& s = g_labels[(h + i) % kLabelSlots];
    const std::string* n = s.name.load(std::memory_order_acquire);
    if (!n) {
      auto* mine = new std::string(label);  // interned for the life of the process
      if (s.name.compare_exchange_strong(n, mine, std::memory_order_acq_rel)) return &s;
      delete mine;
    }
    if (*n == label) return &s;
  }
  return &g_otherLabel;
}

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
  s->running.fetch_sub(1, std::memory_order_acq_rel);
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
    NameThread(*slot->name.load(std::memory_order_acquire));
    tl_blockingHook = nullptr;
    try {
      fn();
    } catch (...) {
      std::string what = DescribeCurrentException();
      if (auto r = g_reporter.load()) r(*slot->name.load(), what);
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
  LabelSlot* slot = Intern(label);
  slot->running.fetch_add(1, std::memory_order_relaxed);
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
  auto add = [&](LabelSlot& s, const std::string& name) {
    int n = s.running.load(std::memory_order_acquire);
    if (n > 0) r[name] += n;
  };
  for (auto& s : g_labels)
    if (const std::string* n = s.name.load(std::memory_order_acquire)) add(s, *n);
  add(g_otherLabel, "(other)");
  return r;
}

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
