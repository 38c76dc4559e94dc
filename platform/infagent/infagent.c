/* Information-management agent stand-in (see infagent.h). */
#include "infagent.h"

#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* Looks for the operation as a whole entry of the comma-separated INFAGENT_FAIL, so with
   "init,obj" the names "init" and "obj" match, while "ob" does not because the lengths differ. */
static int fails(const char *op) {
  const char *v = getenv("INFAGENT_FAIL");
  if (!v) return 0;
  size_t n = strlen(op);
  for (const char *p = v; *p;) {
    const char *end = strchr(p, ',');
    size_t len = end ? (size_t)(end - p) : strlen(p);
    if (len == n && strncmp(p, op, n) == 0) return 1;
    if (!end) break;
    p = end + 1;
  }
  return 0;
}

/* Writes s as a quoted JSON string, cutting it when room runs low; a null s gives "". The longest
   escape takes 6 bytes, so the 8 kept free also hold the closing quote and the NUL. */
static void json_text(char *out, size_t room, const char *s) {
  size_t o = 0;
  out[o++] = '"';
  for (; s && *s && o + 8 < room; ++s) {
    unsigned char c = (unsigned char)*s;
    if (c == '"' || c == '\\') {
      out[o++] = '\\';
      out[o++] = (char)c;
    } else if (c < 0x20) {
      o += (size_t)snprintf(out + o, room - o, "\\u%04x", c);
    } else {
      out[o++] = (char)c;
    }
  }
  out[o++] = '"';
  out[o] = 0;
}

/* Appends one line to the file named by INFAGENT_TRACE and does nothing without it. The file is
   opened on each call and a failure to write is ignored, so tracing cannot change a call's result. */
static void trace(const char *line) {
  const char *path = getenv("INFAGENT_TRACE");
  if (!path || !*path) return;
  int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  char buf[2048];
  int n = snprintf(buf, sizeof buf, "%s\n", line);
  if (n > 0) (void)!write(fd, buf, (size_t)n < sizeof buf ? (size_t)n : sizeof buf - 1);
  close(fd);
}

/* Only its address matters: it gives callers a non-null handle. */
static char g_agent;  /* the one agent handle */
static char g_objects[16];

void *IM_Agent_Init(const IM_AGENT_INIT_S *init) {
  if (!init) return NULL;
  unsigned char t[7] = {0};
  char hex[15] = {0};
  if (init->time_fn) (void)init->time_fn(t);
  /* Seven bytes give 14 digits; each step's NUL is overwritten by the next pair, and the last one
     fills hex[14]. */
  for (int i = 0; i < 7; ++i) snprintf(hex + 2 * i, 3, "%02x", t[i]);
  char name[33], qname[80], line[256];
  /* The module name may fill all 32 bytes without a NUL, so it is terminated in a larger copy. */
  memcpy(name, init->module, 32);
  name[32] = 0;
  json_text(qname, sizeof qname, name);
  snprintf(line, sizeof line, "{\"op\":\"init\",\"name\":%s,\"number\":%u,\"time\":\"%s\"}", qname, init->number, hex);
  /* Traced before the failure is decided, so a call made to fail still leaves its line. */
  trace(line);
  return fails("init") ? NULL : &g_agent;
}

int IM_Agent_ObjCreate(uint32_t a, uint32_t b, void **handle, uint32_t c) {
  char line[128];
  snprintf(line, sizeof line, "{\"op\":\"obj\",\"a\":%u,\"b\":%u,\"c\":%u}", a, b, c);
  trace(line);
  /* On failure the caller's handle is left untouched. Otherwise c picks one of 16 slots, so 1 and
     17 give the same handle. */
  if (!handle || fails("obj")) return 1;
  *handle = &g_objects[c % sizeof g_objects];
  return 0;
}

int IM_Agent_ReportLogById(uint32_t a, uint32_t logId, const char *fmt, ...) {
  char text[1024], qtext[1100], line[1200];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text, sizeof text, fmt ? fmt : "", ap);
  va_end(ap);
  json_text(qtext, sizeof qtext, text);
  snprintf(line, sizeof line, "{\"op\":\"report\",\"a\":%u,\"id\":%u,\"text\":%s}", a, logId, qtext);
  trace(line);
  return fails("report") ? 1 : 0;
}

/* The op text is both the name in the trace and the one matched in INFAGENT_FAIL. A null agent is
   traced too, then refused. */
static int set_ip(const char *op, void *agent, uint32_t ip) {
  char line[96];
  snprintf(line, sizeof line, "{\"op\":\"%s\",\"ip\":\"%08x\"}", op, ip);
  trace(line);
  return !agent || fails(op) ? 1 : 0;
}

int IM_Agent_SetMainBoardIP(void *agent, uint32_t ip) { return set_ip("mainboard", agent, ip); }
int IM_Agent_SetLocalIP(void *agent, uint32_t ip) { return set_ip("local", agent, ip); }
