/*
 * Wraps platform C calls so that callers see std::string and common::rt::Error instead of raw
 * pointers and sentinel values.
 */
#include "common/tolvutils/platform.h"

#include <stdlib.h>
#include <string.h>

#include <ctime>

#include "if_intf.h"
#include "tolvvekt_base.h"
#include "ziv/core/logs/logs.h"

namespace common::tolvutils {

namespace logs = ziv::core::logs;

std::string UTC2LocalTime(int64_t seconds) {
  char* p = convert_local_time(static_cast<long long>(seconds));
  std::string s = p ? std::string(p) : std::string();
  // Released whenever the platform returned a text, also an empty one (nothing is left behind).
  if (p) ::free(p);
  return s;
}

std::string GetLocalTime() { return UTC2LocalTime(static_cast<int64_t>(std::time(nullptr))); }

common::rt::Error GetIfIdxByName(const std::string& name, uint16_t& idx) {
  logs::Debug("getIfIdxByName,name=%s", name);
  // c_str() is read-only, so the look-up gets a writable copy, freed right after the call.
  char* c = ::strdup(name.c_str());
  unsigned int v = IF_INTF_GetIfIndexByFullName(c);
  ::free(c);
  logs::Debug("getIfIdxByName,idx=%d", v);
  if (v == 0xFFFFFFFFu) {
    logs::Error("[listenstatus] getIfIndexByFull error");
    idx = 0;
    return common::rt::Error("getIfIndexByFullName error");
  }
  // The sentinel test has to precede this narrowing: 0xFFFFFFFF would otherwise become the
  // ordinary-looking index 65535.
  idx = static_cast<uint16_t>(v);
  return {};
}

void FreeNativeMemory(void* p, const char* file, int line) {
  // strdup needs a real string, so a null file name becomes "".
  char* copy = ::strdup(file ? file : "");
  tolv_free_f(p, copy, line);
  ::free(copy);
}

}  // namespace common::tolvutils
