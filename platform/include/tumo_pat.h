/* Hot-patch platform (stand-ins of the device's libpatch_talex, libtumo_sched and libpatch_appcall).
 *
 * Each call returns 0 unless the environment variable TUMO_PAT_FAIL names it with a code
 * ("talex=<code>,module=<code>,restore=<code>", any subset), which it then returns. With
 * TUMO_PAT_TRACE=<file> each call appends one line to the file: "talex", "module " followed by the
 * 64 lower-case hex digits of the registration record, or "restore " followed by the path of the
 * library behind the handle. */
#ifndef WORKER_PLATFORM_TUMO_PAT_H
#define WORKER_PLATFORM_TUMO_PAT_H
#include "fixed_layout.h"
#ifdef __cplusplus
extern "C" {
#endif

#define TUMO_PAT_PROC_NAME_LEN 32

/* The registration record of a process (32 bytes): its name, NUL-terminated, the rest zero. */
typedef struct tagTumoPatchModuleInitPara {
  char acProcName[TUMO_PAT_PROC_NAME_LEN];
} TumoPatchModuleInitPara;
WORKER_FIXED_SIZE(TumoPatchModuleInitPara, 32);

/* libpatch_talex: prepares the process for hot patches. */
int TUMO_PAT_TalexPatchInit(void);
/* libtumo_sched: registers the process under the record's name. */
int TUMO_PAT_ModuleInit(const TumoPatchModuleInitPara *para);
/* libpatch_appcall: announces a library the process has just opened (a dlopen handle). */
int TUMO_PAT_RestoreForDLL(void *handle);

#ifdef __cplusplus
}
#endif
#endif
