#pragma once
// The one thread spawner of the worker. Every task starts through Go: it gets a label (the name the
// task monitor shows), a small stack, and a frame that catches every exception, so a fault of a task
// is logged and ends only that task. A task runs on a parked thread of the same stack size when there
// is one; a thread is created only when none is parked, and a thread parked for a while ends. The
// registry counts running tasks by label in a table of fixed size: a label holds its place while tasks
// under it run.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace common::rt {

inline constexpr size_t kTaskStackSize = 256 * 1024;

// Called when a task body throws; installed by the logging package (prints through Error).
using FaultReporter = void (*)(const std::string& label, const std::string& what);
void SetFaultReporter(FaultReporter r);

// Starts fn on a thread labelled `label` (a parked one when there is one). Returns false when no
// thread could be created; fn has not run then. Callers check it.
[[nodiscard]] bool Go(std::string label, std::function<void()> fn, size_t stack = kTaskStackSize);

// The id of the running task: the kernel thread id (a decimal number unique while the task lives).
uint64_t TaskId();

// Running tasks by label (the label key "name" of the task monitor).
std::map<std::string, int> RunningTasks();
int RunningTaskCount();
// Labels the table holds now (those with tasks running), and how many it can hold; beyond that, tasks are
// counted under "(other)".
size_t HeldTaskLabels();
size_t TaskLabelCapacity();
// Threads kept parked for reuse.
int ParkedThreadCount();

// Describes an in-flight exception for logs ("std::runtime_error: text").
std::string DescribeCurrentException();

// Blocking hint: code about to wait (a channel, a wait group, a socket) calls WillBlock first. A
// thread pool that runs blocking work on a few threads installs a hook for its threads, so that it can
// put another thread to work while this one waits. Cheap when no hook is installed.
using BlockingHook = void (*)();
void SetThreadBlockingHook(BlockingHook h);  // for the calling thread
void WillBlock();

// Idle hint: a thread that has waited kThreadIdleAfter for work and found none (a parked thread, a loop
// thread of the connection pool whose loop holds no connection) calls ThreadIdle once before it waits
// on. The process's hook (the allocator's: it hands back the free memory the thread keeps cached) runs
// on that thread. Cheap when no hook is installed.
using IdleHook = void (*)();
void SetThreadIdleHook(IdleHook h);  // for every thread
void ThreadIdle();
extern const std::chrono::nanoseconds kThreadIdleAfter;

}  // namespace common::rt
