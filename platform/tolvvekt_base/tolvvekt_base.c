/*
 * Wraps malloc and free in two families, each with its own atomic count of live blocks. A block
 * must go back through the family it came from, or both counts go wrong. The time formatter
 * returns a plain malloc block that neither count includes.
 */
#include "tolvvekt_base.h"

#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static atomic_long g_outstanding;

void *tolv_malloc_f(size_t size, const char *file, int line) {
  (void)file;
  (void)line;
  /* Size 0 becomes 1, so null means only that memory ran out. */
  void *p = malloc(size ? size : 1);
  if (p) atomic_fetch_add(&g_outstanding, 1);
  return p;
}

void tolv_free_f(void *ptr, const char *file, int line) {
  (void)file;
  (void)line;
  if (!ptr) return;
  atomic_fetch_sub(&g_outstanding, 1);
  free(ptr);
}

long tolv_mem_outstanding(void) { return atomic_load(&g_outstanding); }

static atomic_long g_fex_outstanding;

void *tolv_fex_malloc(size_t size) {
  void *p = malloc(size ? size : 1);
  if (p) atomic_fetch_add(&g_fex_outstanding, 1);
  return p;
}

void tolv_fex_free(void *ptr) {
  if (!ptr) return;
  atomic_fetch_sub(&g_fex_outstanding, 1);
  free(ptr);
}

long tolv_fex_outstanding(void) { return atomic_load(&g_fex_outstanding); }

char *convert_local_time(long long seconds) {
  time_t t = (time_t)seconds;
  struct tm tm;
  if (!localtime_r(&t, &tm)) return NULL;
  char *out = malloc(32);
  if (!out) return NULL;
  /* A four-digit year needs 19 characters and the NUL. */
  if (strftime(out, 32, "%Y-%m-%d %H:%M:%S", &tm) == 0) {
    free(out);
    return NULL;
  }
  return out;
}
