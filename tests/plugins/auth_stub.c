/* A test authentication plug-in: its entry calls every helper the worker exports for plug-ins and
 * writes the results as one JSON line to the file AUTH_STUB_OUT. Built without the entry
 * (AUTH_STUB_NOINIT) it is a library that cannot be loaded as a plug-in. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

int getSysTime(void *record7);
int tolvReportLogById(uint32_t a, uint32_t logId, const char *text);
void *getObjectHandle(uint32_t a, uint32_t b, uint32_t c);
uint32_t getActMpuIpAddr(const char *ip);
void *initImLib(const char *module, const char *ip, uint16_t number);
uint32_t GetSelfBoardIP(void);

#ifndef AUTH_STUB_NOINIT
void auth_stub_init(void) {
  unsigned char t[7] = {0};
  int timeRet = getSysTime(t);
  int report = tolvReportLogById(3, 77, "stub up");
  void *obj = getObjectHandle(1, 2, 3);
  uint32_t act = getActMpuIpAddr("192.0.2.9");
  void *agent = initImLib("authstub", "192.0.2.9", 9);
  uint32_t board = GetSelfBoardIP();
  const char *out = getenv("AUTH_STUB_OUT");
  FILE *f = out ? fopen(out, "w") : NULL;
  if (!f) return;
  fprintf(f,
          "{\"time\":%d,\"year\":%u,\"report\":%d,\"obj\":%s,\"act\":\"%08x\",\"agent\":%s,\"board\":\"%08x\"}\n",
          timeRet, (unsigned)(t[0] | t[1] << 8), report, obj ? "true" : "false", act, agent ? "true" : "false", board);
  fclose(f);
}
#else
int auth_stub_other(void) { return 0; }
#endif
