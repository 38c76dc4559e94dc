/*
 * Installs a callback that serves the random bytes of ziv::core::utils from CRYPT_random, after
 * the crypto module's start-up call.
 */
#include "common/tolvutils/random.h"

#include <algorithm>
#include <climits>

#include "kvet_crypt.h"
#include "ziv/core/logs/logs.h"
#include "ziv/core/utils/random.h"

namespace common::tolvutils {

void RandomInit() {
  (void)KVET_CryptModuleInit();
  ziv::core::utils::SetRandomSource([](uint8_t* buf, size_t n, common::rt::Error& err) -> size_t {
    size_t done = 0;
    while (done < n) {
      // The count is passed as an unsigned int, so a larger request is split: n = UINT_MAX + 10
      // takes two rounds, UINT_MAX and then 10.
      unsigned int chunk = static_cast<unsigned int>(std::min<size_t>(n - done, UINT_MAX));
      int rc = CRYPT_random(buf + done, chunk);
      if (rc != 0) {
        // A failed generator yields no bytes: no identifier is ever made from unfilled memory.
        err = common::rt::Error(common::rt::Format("CRYPT_random failed, ret=%d", rc));
        return 0;
      }
      done += chunk;
    }
    return done;
  });
  ziv::core::logs::Info("RandomAlgorithm Init By FireWall");
}

}  // namespace common::tolvutils
