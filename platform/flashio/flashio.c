/* Flash areas as files of a directory (see flashio.h). Built as libflashio.so and as
 * libflashio_nosym.so without the read function (FLASHIO_NOSYM), a library that loads but is incomplete. */
#include "flashio.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifndef FLASHIO_NOSYM
static int area_path(char *out, size_t room, const char *area, const char *suffix) {
  const char *dir = getenv("FLASHIO_DIR");
  if (!dir || !*dir || !area || !*area || strchr(area, '/') || strcmp(area, ".") == 0 || strcmp(area, "..") == 0)
    return -1;
  int n = snprintf(out, room, "%s/%s%s", dir, area, suffix);
  return n < 0 || (size_t)n >= room ? -1 : 0;
}

int flash_read_block(const char *area, void *buf, uint32_t *len) {
  char path[4096];
  if (!buf || !len) return 2;
  if (area_path(path, sizeof path, area, ".rc") != 0) return 2;
  FILE *rc = fopen(path, "r");
  if (rc) {
    int result = 2;
    unsigned long long n = 0;
    int got = fscanf(rc, "%d %llu", &result, &n);
    fclose(rc);
    if (got == 2) {
      *len = (uint32_t)n;
      return result;
    }
    return 2;
  }
  if (area_path(path, sizeof path, area, "") != 0) return 2;
  FILE *f = fopen(path, "rb");
  if (!f) return 2;
  size_t got = fread(buf, 1, *len, f);
  int bad = ferror(f);
  fclose(f);
  if (bad) return 2;
  *len = (uint32_t)got;
  return 0;
}
#else
/* Present so the library has something to export. */
int flash_library_version(void) { return 1; }
#endif
