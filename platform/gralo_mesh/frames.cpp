/*
 * Copies whole frames from a socket's received bytes into the caller's buffer, packed without
 * their headers, with one vector entry per frame. A frame longer than the whole buffer is dropped
 * instead, over as many calls as its bytes take to arrive.
 */
#include "platform/gralo_mesh/frames.h"

#include <algorithm>
#include <cstring>

namespace gralo_mesh {

namespace {

constexpr size_t kHeader = 8;

uint32_t Le32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return uint32_t(u[0]) | uint32_t(u[1]) << 8 | uint32_t(u[2]) << 16 | uint32_t(u[3]) << 24;
}

// Discards what is left of a too long frame from the received bytes.
void Skip(RecvBuffer& b) {
  size_t drop = static_cast<size_t>(std::min<uint64_t>(b.skip, b.in.size()));
  b.in.erase(0, drop);
  b.skip -= drop;
}

}  // namespace

Cut CutFrames(RecvBuffer& b, char* buf, uint32_t buflen, MESH_MSG_VEC_S* vecs, uint32_t room, uint32_t& filled,
              size_t& used) {
  for (;;) {
    if (b.skip > 0) Skip(b);
    if (b.skip > 0 || b.in.size() < kHeader) return Cut::kMore;
    const uint32_t id = Le32(b.in.data());
    const uint32_t len = Le32(b.in.data() + 4);
    if (len > buflen) {
      if (filled > 0) return Cut::kFull;  // reported by the next call, before anything after it
      // With buflen 16 and len 100, 108 bytes must go; if 30 are here, 78 stay in skip.
      b.skip = kHeader + uint64_t{len};
      Skip(b);
      return Cut::kTooLong;
    }
    if (b.in.size() < kHeader + len) return Cut::kMore;
    // An empty frame uses no buffer but still takes a vector.
    if (filled == room || len > buflen - used) return Cut::kFull;
    std::memcpy(buf + used, b.in.data() + kHeader, len);
    vecs[filled] = {buf + used, id, len};
    ++filled;
    used += len;
    b.in.erase(0, kHeader + len);
  }
}

}  // namespace gralo_mesh
