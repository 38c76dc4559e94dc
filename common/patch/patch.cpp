/*
 * Registers the process with the hot-patch platform in two steps, the second only after the first
 * returned 0; a failure is logged and ends the set-up.
 */
#include "common/patch/patch.h"

#include <cstring>

#include "tumo_pat.h"
#include "ziv/core/logs/logs.h"

namespace common::patch {

namespace logs = ziv::core::logs;

static_assert(sizeof(TumoPatchModuleInitPara::acProcName) == kProcNameField);

bool strCopy(char (&dst)[kProcNameField], std::string_view src) {
  if (src.size() >= kProcNameField) return false;
  std::memcpy(dst, src.data(), src.size());
  dst[src.size()] = '\0';
  return true;
}

void PatchInit() {
  if (int ret = TUMO_PAT_TalexPatchInit()) {
    logs::Error("[patch]talex patch init fail, ret=%d", ret);
    return;
  }
  TumoPatchModuleInitPara para;
  // Clears the whole record first, so the 28 bytes after "tolv" reach the platform as zeros.
  std::memset(&para, 0, sizeof para);
  strCopy(para.acProcName, kProcName);
  if (int ret = TUMO_PAT_ModuleInit(&para)) {
    logs::Error("[patch]tumo patch module init fail, ret=%d", ret);
    return;
  }
  logs::Info("[patch]init success");
}

}  // namespace common::patch
