/* Security-service agent (stand-in of the device's libkvet_agent): the dead-loop monitor of native
 * threads. In this stand-in KVET_RegDeadloopMon returns 0 unless the environment variable
 * KVET_DEADLOOP_FAIL holds a decimal code, which it then returns; KVET_DmOpers does nothing. */
#ifndef WORKER_PLATFORM_KVET_AGENT_H
#define WORKER_PLATFORM_KVET_AGENT_H
#include <stdint.h>
#ifdef __cplusplus
extern "C" {
#endif

/* Registers the kernel thread tid with the monitor and its four thresholds; 0 on success. */
int KVET_RegDeadloopMon(uint32_t tid, uint32_t t1, uint32_t t2, uint32_t t3, uint32_t t4);
/* Marks the start (0) and the end (1) of a unit of work of the registered thread. */
int KVET_DmOpers(uint32_t op);

#ifdef __cplusplus
}
#endif
#endif
