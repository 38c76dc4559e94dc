#pragma once
// Platform calls of the shared utilities: local time text, the interface index look-up and the
// accounted release of native memory handed out by the platform libraries.
#include <cstdint>
#include <string>

#include "common/rt/error.h"

namespace common::tolvutils {

// The local date and time of the Unix time, as the platform writes it ("" when it cannot).
std::string UTC2LocalTime(int64_t seconds);
std::string GetLocalTime();
// The interface's index (low 16 bits); "getIfIndexByFullName error" when the platform has none.
common::rt::Error GetIfIdxByName(const std::string& name, uint16_t& idx);
// Releases native memory through the platform's accounted release, naming the caller's source line.
void FreeNativeMemory(void* p, const char* file = __builtin_FILE(), int line = __builtin_LINE());

}  // namespace common::tolvutils
