#pragma once
// Native glue of the deployment-link decipher library "libvelmora.so" (velmora.h), loaded once at the
// authentication service's start and kept for the life of the process. Exported from the worker.
#include "velmora.h"

extern "C" {
// 0 when loaded (also when it was already), -1 without a name, when the file cannot be opened or when
// either function is missing (the library is closed again).
int ztp_lib_init(const char* name);
// The decipher function's result, or -1 when the library is not loaded.
int ztp_decode(ZTP_URL_DECIPHER_REQ_S* req, ZTP_URL_DECIPHER_RES_S* res);
// 0 after the post-processing call, -1 when the library is not loaded.
int ztp_free(void);
// Closes the library and forgets it (0 when nothing was loaded).
int ztp_lib_uninit(void);
}
