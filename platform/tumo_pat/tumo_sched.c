/*
 * Traces the whole acProcName array as hex, bytes after a terminator included, and returns the
 * scripted "module" result; null gives -1 untraced.
 */
#include <stdio.h>

#include "tumo_pat.h"
#include "tumo_pat_env.h"

int TUMO_PAT_ModuleInit(const TumoPatchModuleInitPara *para) {
  if (!para) return -1;
  char line[8 + 2 * sizeof para->acProcName];
  int n = snprintf(line, sizeof line, "module ");
  const unsigned char *b = (const unsigned char *)para->acProcName;
  for (size_t i = 0; i < sizeof para->acProcName; ++i) n += snprintf(line + n, sizeof line - (size_t)n, "%02x", b[i]);
  tumo_pat_trace(line);
  return tumo_pat_result("module");
}
