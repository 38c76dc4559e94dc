/* The administrators' password rule of a virtual system, read from the configuration database. */
#ifndef WORKER_MODULE_COMMFETCH_PWD_RULE_GLUE_H
#define WORKER_MODULE_COMMFETCH_PWD_RULE_GLUE_H
#include <stdint.h>
#ifdef __cplusplus
extern "C" {
#endif

/* 0 with the three values, or -1 (no row for the virtual system, or any database failure). */
int cfg_get_user_pwd_rule(uint32_t vsys, uint8_t *minLen, uint8_t *complexCheck, uint8_t *similarCheck);

#ifdef __cplusplus
}
#endif
#endif
