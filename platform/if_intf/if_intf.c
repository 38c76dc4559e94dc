#include "if_intf.h"

#include <net/if.h>
#include <stdlib.h>
#include <string.h>

/* The simulated device names its interfaces in IF_INTF_INDEX_MAP ("name=index,name=index"); other
 * names are looked up among the host's interfaces. */
unsigned int IF_INTF_GetIfIndexByFullName(const char *name) {
  if (!name || !*name) return 0xFFFFFFFFu;
  const char *map = getenv("IF_INTF_INDEX_MAP");
  size_t n = strlen(name);
  while (map && *map) {
    const char *end = strchr(map, ',');
    size_t len = end ? (size_t)(end - map) : strlen(map);
    if (len > n && map[n] == '=' && strncmp(map, name, n) == 0) {
      return (unsigned int)strtoul(map + n + 1, NULL, 10);
    }
    map = end ? end + 1 : NULL;
  }
  unsigned int idx = if_nametoindex(name);
  return idx ? idx : 0xFFFFFFFFu;
}
