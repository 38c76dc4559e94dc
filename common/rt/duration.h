#pragma once
// Every fixed duration of the worker (time-outs, periods, waits) is read through Dur, so that a test
// build can scale them down with the CMake option WORKER_TIME_SCALE. The product build never scales.
#include <chrono>

#ifndef WORKER_TIME_SCALE
#define WORKER_TIME_SCALE 1
#endif

namespace common::rt {

using Duration = std::chrono::nanoseconds;
inline constexpr long kTimeScale = WORKER_TIME_SCALE;

constexpr Duration Dur(std::chrono::nanoseconds d) { return d / kTimeScale; }
constexpr Duration Seconds(double s) {
  return Dur(std::chrono::nanoseconds(static_cast<long long>(s * 1e9)));
}
constexpr Duration Millis(long long ms) { return Dur(std::chrono::milliseconds(ms)); }

}  // namespace common::rt
