/* Information-management agent (stand-in of the device's libinfagent): the agent a plug-in reports
 * through. Every call returns 0 for success unless said otherwise.
 *
 * INFAGENT_TRACE=<file>: each call appends one JSON line: {"op":"init","name","number","time":<14 hex
 * digits of the 7 bytes the record's time function gave>}, {"op":"obj","a","b","c"}, {"op":"report",
 * "a","id","text"}, {"op":"mainboard","ip"}, {"op":"local","ip"} (ip: 8 hex digits of the number).
 * INFAGENT_FAIL=<ops> (any of init,obj,report,mainboard,local, comma-separated) makes those fail. */
#ifndef WORKER_PLATFORM_INFAGENT_H
#define WORKER_PLATFORM_INFAGENT_H
#include <stdint.h>

#include "fixed_layout.h"
#ifdef __cplusplus
extern "C" {
#endif

/* The agent's time source: fills the 7-byte time record, 0 or -1. */
typedef int (*IM_TimeFn)(void *record);

/* The agent's initialisation record (96 bytes). */
typedef struct {
  char module[32];    /* the module name, NUL-terminated */
  uint32_t reserved1;
  uint16_t number;    /* at byte 36 */
  uint8_t reserved2[26];
  IM_TimeFn time_fn;  /* at byte 64 */
  uint8_t reserved3[24];
} IM_AGENT_INIT_S;
WORKER_FIXED_SIZE(IM_AGENT_INIT_S, 96);
WORKER_FIXED_AT(IM_AGENT_INIT_S, number, 36);
WORKER_FIXED_AT(IM_AGENT_INIT_S, time_fn, 64);

/* The agent's handle, or NULL. */
void *IM_Agent_Init(const IM_AGENT_INIT_S *init);
int IM_Agent_ObjCreate(uint32_t a, uint32_t b, void **handle, uint32_t c);
int IM_Agent_ReportLogById(uint32_t a, uint32_t logId, const char *fmt, ...);
int IM_Agent_SetMainBoardIP(void *agent, uint32_t ip);
int IM_Agent_SetLocalIP(void *agent, uint32_t ip);

#ifdef __cplusplus
}
#endif
#endif
