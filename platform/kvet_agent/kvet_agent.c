/*
 * Answers both agent calls with 0, unless KVET_DEADLOOP_FAIL gives the registration another code.
 */
#include "kvet_agent.h"

#include <stdlib.h>

int KVET_RegDeadloopMon(uint32_t tid, uint32_t t1, uint32_t t2, uint32_t t3, uint32_t t4) {
  const char *fail = getenv("KVET_DEADLOOP_FAIL");
  if (fail && *fail) return atoi(fail);
  return 0;
}

int KVET_DmOpers(uint32_t op) { return 0; }
