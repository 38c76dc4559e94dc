/* Shared by the three hot-patch stand-ins: the scripted result and the trace file. */
#ifndef WORKER_PLATFORM_TUMO_PAT_ENV_H
#define WORKER_PLATFORM_TUMO_PAT_ENV_H

/* The code TUMO_PAT_FAIL gives the call (its key: "talex", "module" or "restore"), else 0. */
int tumo_pat_result(const char *key) __attribute__((visibility("hidden")));
/* Appends one line to the TUMO_PAT_TRACE file, when set. */
void tumo_pat_trace(const char *line) __attribute__((visibility("hidden")));

#endif
