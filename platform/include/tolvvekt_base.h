/* Service-bridge library (stand-in of the device's libtolvvekt_base): accounted native memory, local
 * time text, calls of fetch keys on RPC servers (over libgralo_vekt, wire in gralo_vekt.h) and the
 * fetch functions of local modules.
 *
 * Memory handed out by the fetch calls (texts and arrays of the result record, the registration
 * text, the library record) comes from DDM_OsalMemCacheAlloc(size, 12, tag) when
 * DDM_OsalMemUseFlagGet(12) returns 1 and DDM_OsalMemCacheAlloc and DDM_OsalMemFree are loaded in the
 * process (looked up once), else from malloc. */
#ifndef WORKER_PLATFORM_TOLVVEKT_BASE_H
#define WORKER_PLATFORM_TOLVVEKT_BASE_H
#include <stddef.h>
#include <stdint.h>

#include "gralo_vekt.h"
#ifdef __cplusplus
extern "C" {
#endif
/* Allocates size bytes, accounted to the caller's source file and line; NULL on failure. */
void *tolv_malloc_f(size_t size, const char *file, int line);
/* Releases memory of tolv_malloc_f (or any malloc'ed memory handed out by the library). */
void tolv_free_f(void *ptr, const char *file, int line);
/* The number of accounted allocations not yet released. */
long tolv_mem_outstanding(void);
/* The local date and time of the Unix time as "YYYY-MM-DD HH:MM:SS", in memory from malloc that the
 * caller releases with free; NULL when the time cannot be converted. */
char *convert_local_time(long long seconds);

/* ---- calls of fetch keys ---- */

/* Call attributes (80 bytes). */
typedef struct tagVektInvokeAttr {
  VEKT_CLIENT pClient;
  uint32_t uiTimeOutS;   /* 0: the library's 180 s */
  uint32_t uiReserved;   /* the registration-list marker on that request, else 0 */
  uint32_t uiSvrInstId;
  uint32_t uiProcId;
  uint32_t uiOsNodeId;
  uint32_t uiSrcCid;
  uint8_t aucReserved[48];
} VEKT_INVOKE_ATTR_S;

/* A call request (64 bytes); absent texts are left out of the request. */
typedef struct {
  char *mappingStr;
  int32_t callbackType;
  char *requestParam;
  char *fileQuery;
  int64_t sessionIndex;
  int64_t globalId;
  int32_t asynExportSwitch;
  char *fileName;
} wrpc_callback_param_struct;

/* A call result (64 bytes), filled by the library; fields not answered stay zero or absent. */
typedef struct {
  char *getDataResult;
  char *filePath;
  int32_t fileState;
  int64_t fileTypeBitMap;
  uint32_t fileTypeSizeLimit_len;
  int64_t *fileTypeSizeLimit;  /* may be absent although fileTypeSizeLimit_len is not 0 */
  int64_t deleteExportFileFlag;
  int64_t deleteUploadFileFlag;
} wrpc_callback_rst_struct;

/* The marker of the worker's registration-list request ("WRPC"). */
#define TOLV_WRPC_REGLIST_MARKER 0x57525043u

/* Asks the client's server for its registration list ("reglist" with the attributes' time-out and
 * uiReserved as "marker"). *record receives a library record and *text the list (absent when the
 * server gave none or the request failed); both are library memory. 0, or the error number. */
int tolv_wrpc_get_callback_infos(void **record, char **text, const VEKT_INVOKE_ATTR_S *attr);

/* Calls the key on the client's server ("call" with "req" holding the request's fields). Returns the
 * outcome: the low 32 bits 1 when the server answered ok, the high 32 bits the server's errno or the
 * library's error number. */
uint64_t tolv_wrpc_callback_by_key(const wrpc_callback_param_struct *req, wrpc_callback_rst_struct *rst,
                                   const VEKT_INVOKE_ATTR_S *attr);

/* ---- local fetch modules ---- */

/* Registers a fetch function of a module (a key registered again is replaced). fn returns text
 * from malloc, which the library takes over, or NULL. 0 on success. */
int tolv_wrpc_reg_local_func(const char *mapStr, const char *taskName, int32_t opType, int32_t supportVsys,
                             char *(*fn)(const char *param));
/* The registered functions as a registration list {"regInf":[{...}]}, allocated by cJSON (release it
 * with cJSON_free); NULL when none is registered. */
char *tolv_get_all_reginfo_str(void);
/* Runs the key's function with the parameter. The text stays the library's until the calling thread's
 * next call; NULL for an unknown key or a function that gave nothing. */
char *tolv_wrpc_exec(const char *mapStr, const char *param);
#ifdef __cplusplus
}
#endif
#endif
