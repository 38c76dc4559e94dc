/* Optional platform allocator (DDM), looked up by name among the symbols loaded in the process. No
 * stand-in of it is linked into the worker; tests load a checking one. */
#ifndef WORKER_PLATFORM_DDM_OSAL_H
#define WORKER_PLATFORM_DDM_OSAL_H
#include <stddef.h>
#include <stdint.h>
#ifdef __cplusplus
extern "C" {
#endif

/* The module number of the web management's memory. */
#define DDM_MODULE_TOLV 12u

/* 1 when the module's memory goes through the platform allocator. */
typedef uint32_t (*DDM_OsalMemUseFlagGet_PF)(uint32_t module);
/* size bytes for the module, named by the tag of the allocating operation; NULL on failure. */
typedef void *(*DDM_OsalMemCacheAlloc_PF)(size_t size, uint32_t module, const char *tag);
/* Releases memory of DDM_OsalMemCacheAlloc, named by the tag of the releasing operation. */
typedef void (*DDM_OsalMemFree_PF)(void *p, uint32_t module, const char *tag);

#ifdef __cplusplus
}
#endif
#endif
