/* A checking platform allocator for tests: DDM_OsalMemCacheAlloc and DDM_OsalMemFree keep a table of
 * the blocks handed out, refuse (abort) a release of a block they did not hand out or of module other
 * than 12, and count what is outstanding. DDM_OsalMemUseFlagGet gives the value of DDM_CHECK_FLAG
 * (default 1). */
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include "ddm_osal.h"

#define SLOTS 65536

static pthread_mutex_t g_mu = PTHREAD_MUTEX_INITIALIZER;
static void *g_blocks[SLOTS];
static long g_outstanding, g_allocs, g_frees;

uint32_t DDM_OsalMemUseFlagGet(uint32_t module) {
  const char *f = getenv("DDM_CHECK_FLAG");
  return module == DDM_MODULE_TOLV ? (uint32_t)(f ? atoi(f) : 1) : 0;
}

void *DDM_OsalMemCacheAlloc(size_t size, uint32_t module, const char *tag) {
  (void)tag;
  if (module != DDM_MODULE_TOLV) abort();
  void *p = malloc(size ? size : 1);
  if (!p) return NULL;
  pthread_mutex_lock(&g_mu);
  size_t h = ((uintptr_t)p >> 4) % SLOTS;
  for (size_t i = 0; i < SLOTS; ++i, h = (h + 1) % SLOTS) {
    if (!g_blocks[h]) {
      g_blocks[h] = p;
      ++g_outstanding;
      ++g_allocs;
      pthread_mutex_unlock(&g_mu);
      return p;
    }
  }
  pthread_mutex_unlock(&g_mu);
  free(p);
  return NULL;
}

void DDM_OsalMemFree(void *p, uint32_t module, const char *tag) {
  if (!p) return;
  if (module != DDM_MODULE_TOLV) abort();
  pthread_mutex_lock(&g_mu);
  size_t h = ((uintptr_t)p >> 4) % SLOTS;
  for (size_t i = 0; i < SLOTS; ++i, h = (h + 1) % SLOTS) {
    if (g_blocks[h] == p) {
      g_blocks[h] = NULL;
      /* Re-seat the blocks that follow in the probe run, so look-ups keep finding them. */
      for (size_t j = (h + 1) % SLOTS; g_blocks[j]; j = (j + 1) % SLOTS) {
        void *q = g_blocks[j];
        g_blocks[j] = NULL;
        size_t k = ((uintptr_t)q >> 4) % SLOTS;
        while (g_blocks[k]) k = (k + 1) % SLOTS;
        g_blocks[k] = q;
      }
      --g_outstanding;
      ++g_frees;
      pthread_mutex_unlock(&g_mu);
      free(p);
      return;
    }
  }
  pthread_mutex_unlock(&g_mu);
  fprintf(stderr, "DDM_OsalMemFree: %p (tag %s) was not handed out\n", p, tag ? tag : "");
  abort();
}

/* What the test reads: blocks outstanding, allocations and releases so far. */
void ddm_check_counts(long *outstanding, long *allocs, long *frees) {
  pthread_mutex_lock(&g_mu);
  *outstanding = g_outstanding;
  *allocs = g_allocs;
  *frees = g_frees;
  pthread_mutex_unlock(&g_mu);
}
