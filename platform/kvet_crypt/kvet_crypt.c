#include "kvet_crypt.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/random.h>

int KVET_CryptModuleInit(void) { return 0; }

int CRYPT_random(unsigned char *buf, unsigned int len) {
  /* A test may make the generator fail to check that callers refuse to go on without randomness. */
  const char *fail = getenv("KVET_CRYPT_FAIL");
  if (fail && fail[0] == '1') return EIO;
  unsigned int done = 0;
  while (done < len) {
    ssize_t n = getrandom(buf + done, len - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno ? errno : EIO;
    }
    done += (unsigned int)n;
  }
  return 0;
}
