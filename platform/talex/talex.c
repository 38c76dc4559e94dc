/*
 * Thin wrappers over C stdio that turn null arguments into failures; writing reports bytes, while
 * closing and deleting report 0 or -1.
 */
#include "talex.h"

#include <stdio.h>

int work_talex_init(void) { return 0; }

void *QEB_VFS_FOpen(const char *path, const char *mode) {
  if (!path || !mode) return NULL;
  return fopen(path, mode);
}

size_t QEB_VFS_FWrite(const void *buf, size_t size, size_t count, void *file) {
  if (!buf || !file || size == 0) return 0;
  /* fwrite counts whole elements: 3 written of size 4 gives 12. */
  return fwrite(buf, size, count, (FILE *)file) * size;
}

int QEB_VFS_FClose(void *file) {
  if (!file) return -1;
  return fclose((FILE *)file) == 0 ? 0 : -1;
}

int QEB_VFS_DeleteFile(const char *path) {
  if (!path) return -1;
  return remove(path) == 0 ? 0 : -1;
}
