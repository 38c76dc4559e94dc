/* A local fetcher module: registers "modEcho" (the parameter back, task "modtask", operation 8,
 * virtual systems supported), "modNull" (no result, task "NULL", operation 1) and "modWrite" (task
 * "modtask", operation 2). */
#include <stdlib.h>
#include <string.h>

#include "tolvvekt_base.h"

static char *echo(const char *param) {
  size_t n = strlen(param);
  char *out = malloc(n + 1);
  if (out) memcpy(out, param, n + 1);
  return out;
}

static char *nothing(const char *param) {
  (void)param;
  return NULL;
}

static char *written(const char *param) {
  (void)param;
  char *out = malloc(8);
  if (out) strcpy(out, "\"done\"");
  return out;
}

int wrpc_mod_init(void) {
  int rc = tolv_wrpc_reg_local_func("modEcho", "modtask", 8, 1, echo);
  rc |= tolv_wrpc_reg_local_func("modNull", "NULL", 1, 0, nothing);
  rc |= tolv_wrpc_reg_local_func("modWrite", "modtask", 2, 0, written);
  return rc;
}
