#pragma once
// The one thread spawner of the worker. Every task starts through Go: it gets a label (the name the
// task monitor shows), a small stack, and a frame that catches every exception, so a fault of a task
// is logged and ends only that task. The registry counts running tasks by label.
#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace common::rt {

inline constexpr size_t kTaskStackSize = 256 * 1024;

// Called when a task body throws; installed by the logging package (prints through Error).
using FaultReporter = void (*)(const std::string& label, const std::string& what);
void SetFaultReporter(FaultReporter r);

// Starts fn on a detached thread labelled `label`. Returns false when no thread could be created.
bool Go(std::string label, std::function<void()> fn, size_t stack = kTaskStackSize);

// The id of the running task: the kernel thread id (a decimal number unique while the task lives).
uint64_t TaskId();

// Running tasks by label (the label key "name" of the task monitor).
std::map<std::string, int> RunningTasks();
int RunningTaskCount();

// Describes an in-flight exception for logs ("std::runtime_error: text").
std::string DescribeCurrentException();

}  // namespace common::rt
