/* Device store (stand-in of the device's libdevstore). */
#ifndef WORKER_PLATFORM_DEVSTORE_H
#define WORKER_PLATFORM_DEVSTORE_H
#include <stdint.h>
#ifdef __cplusplus
extern "C" {
#endif

/* The board's own IPv4 address (inet_addr value) from DEVM_SELF_BOARD_IP: 0, or -1 when unset or not
 * an address. */
int DEVM_DB_GetSelfBoardIp(uint32_t *ip);

#ifdef __cplusplus
}
#endif
#endif
