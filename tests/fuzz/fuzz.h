#pragma once
// Helpers of the fuzz targets (the corpora of the targets sit beside this file, one directory each).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace fuzz {

// An invariant of the code under test: its breach is a crash the fuzzer reports.
inline void Check(bool ok) {
  if (!ok) std::abort();
}

// For the targets that feed a stream as it would come off a socket: the sizes of the reads follow
// from a seed taken from the input. Small reads cut headers apart, larger ones bring several frames
// at once, empty ones bring nothing new.
class Reads {
 public:
  explicit Reads(uint16_t seed) : x_(seed | 1u) {}
  size_t Next() {
    x_ ^= x_ << 13, x_ ^= x_ >> 17, x_ ^= x_ << 5;
    return x_ % 4 == 0 ? x_ % 300 : x_ % 10;
  }

 private:
  uint32_t x_;
};

// Calls take with each read of the stream in order (seed 0: the whole stream in one read), then once
// more with nothing, as a reader that goes on after the last bytes.
template <class Take>
void InReads(std::string_view stream, uint16_t seed, Take take) {
  Reads reads(seed);
  for (size_t off = 0; off < stream.size();) {
    const size_t n = seed == 0 ? stream.size() : std::min(reads.Next(), stream.size() - off);
    take(stream.substr(off, n));
    off += n;
  }
  take(std::string_view());
}

}  // namespace fuzz
