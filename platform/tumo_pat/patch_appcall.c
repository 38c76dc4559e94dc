/*
 * Finds the path of a loaded library through its handle, traces it and returns the scripted
 * "restore" result; null gives -1 untraced.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <link.h>
#include <stdio.h>

#include "tumo_pat.h"
#include "tumo_pat_env.h"

int TUMO_PAT_RestoreForDLL(void *handle) {
  if (!handle) return -1;
  struct link_map *lm = NULL;
  const char *path = "";
  if (dlinfo(handle, RTLD_DI_LINKMAP, &lm) == 0 && lm && lm->l_name) path = lm->l_name;
  char line[4200];
  snprintf(line, sizeof line, "restore %s", path);
  tumo_pat_trace(line);
  return tumo_pat_result("restore");
}
