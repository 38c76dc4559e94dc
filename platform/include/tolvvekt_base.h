/* Service-bridge library (stand-in of the device's libtolvvekt_base): accounted native memory and
 * local time text. */
#ifndef WORKER_PLATFORM_TOLVVEKT_BASE_H
#define WORKER_PLATFORM_TOLVVEKT_BASE_H
#include <stddef.h>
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
#ifdef __cplusplus
}
#endif
#endif
