/*
 * Hands out random bytes from a replaceable process-wide source, initially getrandom.
 */
#include "ziv/core/utils/random.h"

#include <errno.h>
#include <sys/random.h>

#include <cstring>
#include <memory>
#include <mutex>

namespace ziv::core::utils {

size_t OsRandom(uint8_t* buf, size_t n, common::rt::Error& err) {
  size_t done = 0;
  // getrandom may deliver fewer bytes than asked, so the loop continues from where it stopped.
  while (done < n) {
    ssize_t r = getrandom(buf + done, n - done, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      err = common::rt::Error(std::strerror(errno));
      return done;
    }
    done += static_cast<size_t>(r);
  }
  return done;
}

namespace {

std::shared_ptr<const RandomSource>& Current() {
  static auto* p = new std::shared_ptr<const RandomSource>(std::make_shared<const RandomSource>(&OsRandom));
  return *p;
}

}  // namespace

void SetRandomSource(RandomSource src) {
  std::atomic_store(&Current(), std::make_shared<const RandomSource>(std::move(src)));
}

size_t ReadRandom(uint8_t* buf, size_t n, common::rt::Error& err) {
  // Takes its own reference, so a source replaced during the call stays alive until it returns.
  auto src = std::atomic_load(&Current());
  return (*src)(buf, n, err);
}

}  // namespace ziv::core::utils
