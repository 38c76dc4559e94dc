#include "common/rt/go.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <typeinfo>

#include <cxxabi.h>

namespace common::rt {
namespace {

std::atomic<FaultReporter> g_reporter{nullptr};

struct Registry {
  std::mutex mu;
  std::map<std::string, int> running;
  int total = 0;
};
Registry& Reg() {
  static auto* r = new Registry;  // never destroyed: tasks may outlive static destruction
  return *r;
}

struct Start {
  std::string label;
  std::function<void()> fn;
};

void* Trampoline(void* p) {
  std::unique_ptr<Start> s(static_cast<Start*>(p));
  {
    std::string name = s->label.substr(0, 15);
    pthread_setname_np(pthread_self(), name.c_str());
  }
  try {
    s->fn();
  } catch (...) {
    std::string what = DescribeCurrentException();
    if (auto r = g_reporter.load()) r(s->label, what);
  }
  {
    auto& reg = Reg();
    std::lock_guard<std::mutex> lk(reg.mu);
    auto it = reg.running.find(s->label);
    if (it != reg.running.end() && --it->second == 0) reg.running.erase(it);
    --reg.total;
  }
  return nullptr;
}

}  // namespace

void SetFaultReporter(FaultReporter r) { g_reporter.store(r); }

bool Go(std::string label, std::function<void()> fn, size_t stack) {
  auto* s = new Start{std::move(label), std::move(fn)};
  {
    auto& reg = Reg();
    std::lock_guard<std::mutex> lk(reg.mu);
    ++reg.running[s->label];
    ++reg.total;
  }
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t t;
  int rc = pthread_create(&t, &attr, Trampoline, s);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    auto& reg = Reg();
    {
      std::lock_guard<std::mutex> lk(reg.mu);
      auto it = reg.running.find(s->label);
      if (it != reg.running.end() && --it->second == 0) reg.running.erase(it);
      --reg.total;
    }
    delete s;
    return false;
  }
  return true;
}

uint64_t TaskId() {
  thread_local uint64_t id = static_cast<uint64_t>(::syscall(SYS_gettid));
  return id;
}

std::map<std::string, int> RunningTasks() {
  auto& reg = Reg();
  std::lock_guard<std::mutex> lk(reg.mu);
  return reg.running;
}

int RunningTaskCount() {
  auto& reg = Reg();
  std::lock_guard<std::mutex> lk(reg.mu);
  return reg.total;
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
