/* Flash-reading library (stand-in of the device's libflashio), opened by file name at run time. */
#ifndef WORKER_PLATFORM_FLASHIO_H
#define WORKER_PLATFORM_FLASHIO_H
#include <stdint.h>
#ifdef __cplusplus
extern "C" {
#endif
/* Reads the flash area named by the NUL-terminated text area into buf. On entry *len is the room in
 * buf; on success (0) it holds the number of bytes read. Any other result is a failed read.
 *
 * The stand-in keeps area A in the file "$FLASHIO_DIR/A" (FLASHIO_DIR unset: every read returns 2).
 * It copies min(file size, room) bytes; a missing file returns 2 and leaves *len. A control file
 * "A.rc" holding "<result> <len>" makes the call return <result> and set *len to <len> without copying
 * anything. */
int flash_read_block(const char *area, void *buf, uint32_t *len);
#ifdef __cplusplus
}
#endif
#endif
