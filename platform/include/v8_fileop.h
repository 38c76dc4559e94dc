/* File-operation messages (stand-in of the device's file service library): tells the device's file
 * service that a file was uploaded, is to be exported or deleted.
 *
 * Wire: one Unix stream connection per call to the abstract name "\0v8_fileop" (the environment's
 * V8_FILEOP_HUB replaces the name). Each frame is
 *
 *     u32 body length L (little-endian, 1 <= L <= 65536) | one JSON object of L bytes
 *
 * The library sends {"op":"fileop","index":N,"operation":O,"type":T,"file":F} and reads one answer
 * {"index":N,"ret":R}; then it closes. Bytes of the texts that are not UTF-8 are sent as U+FFFD.
 */
#ifndef WORKER_PLATFORM_V8_FILEOP_H
#define WORKER_PLATFORM_V8_FILEOP_H
#include <stdint.h>
#ifdef __cplusplus
extern "C" {
#endif

#define V8_FILEOP_ERR_REFUSED 111   /* nothing listening */
#define V8_FILEOP_ERR_TIMEOUT 110   /* no answer within 5 s */
#define V8_FILEOP_ERR_PROTOCOL 71   /* a malformed answer */
#define V8_FILEOP_ERR_INVALID 22    /* a NULL argument */

/* 0 when the file service took the operation, else its code or one of the errors above. Thread-safe. */
int send_v8_file_op_msg(int32_t index, const char *op, const char *type, const char *name);

#ifdef __cplusplus
}
#endif
#endif
