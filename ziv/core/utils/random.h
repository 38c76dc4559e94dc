#pragma once
// The random byte source: a replaceable process-wide function. Its default is the operating system's
// generator; at start the platform crypto generator replaces it.
#include <cstddef>
#include <cstdint>
#include <functional>

#include "common/rt/error.h"

namespace ziv::core::utils {

// Fills buf[0..n) and returns the number of bytes filled, or an error.
using RandomSource = std::function<size_t(uint8_t* buf, size_t n, common::rt::Error& err)>;

void SetRandomSource(RandomSource src);
// The operating system's generator (the default source; tests put it back with SetRandomSource).
size_t OsRandom(uint8_t* buf, size_t n, common::rt::Error& err);
size_t ReadRandom(uint8_t* buf, size_t n, common::rt::Error& err);

}  // namespace ziv::core::utils
