#include "talex.h"

int work_talex_init(void) { return 0; }
