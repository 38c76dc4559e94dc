/*
 * Both functions read their environment variable on each call and keep no state, so a change of
 * either variable takes effect at the next call.
 */
#include "tumo_pat_env.h"

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int tumo_pat_result(const char *key) {
  const char *codes = getenv("TUMO_PAT_FAIL");
  size_t klen = strlen(key);
  for (const char *p = codes; p && *p;) {
    const char *end = strchr(p, ',');
    size_t n = end ? (size_t)(end - p) : strlen(p);
    /* With "talex=3,module=-1" and the key "module", the first item fails the compare and the
       second gives -1. */
    if (n > klen && strncmp(p, key, klen) == 0 && p[klen] == '=') return atoi(p + klen + 1);
    p = end ? end + 1 : NULL;
  }
  return 0;
}

void tumo_pat_trace(const char *line) {
  const char *path = getenv("TUMO_PAT_TRACE");
  if (!path || !*path) return;
  int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  size_t n = strlen(line);
  char buf[4200];
  if (n > sizeof buf - 2) n = sizeof buf - 2;
  memcpy(buf, line, n);
  buf[n++] = '\n';
  ssize_t w = write(fd, buf, n); /* one write: lines of concurrent callers never mix */
  (void)w;
  close(fd);
}
