/*
 * Reads the board's IPv4 address from the environment, in network byte order.
 */
#include "devstore.h"

#include <arpa/inet.h>
#include <stdlib.h>

int DEVM_DB_GetSelfBoardIp(uint32_t *ip) {
  const char *v = getenv("DEVM_SELF_BOARD_IP");
  struct in_addr a;
  if (!ip || !v || inet_pton(AF_INET, v, &a) != 1) return -1;
  *ip = a.s_addr;
  return 0;
}
