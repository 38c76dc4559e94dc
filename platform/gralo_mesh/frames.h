// The cutting of received mesh bytes into frames, apart from the socket (gralo_mesh.h tells the frame
// and what MESH_RecvMsg hands out).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "gralo_mesh.h"

namespace gralo_mesh {

// What a socket has received and not handed out.
struct RecvBuffer {
  std::string in;     // starts at a frame boundary when skip is 0
  uint64_t skip = 0;  // bytes of a too long frame still to discard
};

enum class Cut {
  kMore,     // no whole frame is waiting that fits: the socket is to be read
  kFull,     // the vectors or the buffer are full, or a too long frame waits for the next call
  kTooLong,  // nothing was handed out and the next frame is longer than buflen: it is being skipped
};

// Hands whole frames out of b into buf and vecs, in order. filled and used are the vectors and the
// bytes of buf that the call has handed out so far (0 at its start); they grow with each frame.
Cut CutFrames(RecvBuffer& b, char* buf, uint32_t buflen, MESH_MSG_VEC_S* vecs, uint32_t room, uint32_t& filled,
              size_t& used);

}  // namespace gralo_mesh
