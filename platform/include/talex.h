/* Run-time platform (stand-in of the device's libtalex): initialisation and file calls. */
#ifndef WORKER_PLATFORM_TALEX_H
#define WORKER_PLATFORM_TALEX_H
#include <stddef.h>
#ifdef __cplusplus
extern "C" {
#endif
/* Initialises the run-time platform; 0 on success. */
int work_talex_init(void);
/* Opens a file as fopen does (mode "rb", "wb", ...); NULL on failure. */
void *QEB_VFS_FOpen(const char *path, const char *mode);
/* Writes count items of size bytes; returns the number of bytes written. */
size_t QEB_VFS_FWrite(const void *buf, size_t size, size_t count, void *file);
/* Closes the file, writing out what is buffered; 0, or -1 when that failed. */
int QEB_VFS_FClose(void *file);
/* Removes the file; 0 or -1. */
int QEB_VFS_DeleteFile(const char *path);
#ifdef __cplusplus
}
#endif
#endif
