/*
 * Decodes the frame at an offset of the received bytes, judging type and length from the five
 * header bytes before it waits for the payload.
 */
#include "platform/fex_client/frames.h"

#include "fex_client.h"

namespace fex_client {

Next NextFrame(const char* data, size_t size, size_t& off, Frame& f) {
  constexpr size_t kHeader = 5;
  if (size - off < kHeader) return Next::kMore;
  const auto* h = reinterpret_cast<const unsigned char*>(data + off);
  f.type = h[0];
  f.len = uint32_t(h[1]) << 24 | uint32_t(h[2]) << 16 | uint32_t(h[3]) << 8 | uint32_t(h[4]);
  const bool known = f.type == FEX_FRAME_ACCEPT || f.type == FEX_FRAME_TEXT || f.type == FEX_FRAME_CONTROL ||
                     f.type == FEX_FRAME_QUIT;
  if (!known) return Next::kUnknownType;
  if (f.len > FEX_MAX_PAYLOAD) return Next::kTooLong;
  // The subtraction cannot wrap, since a whole header is there; off stays put for the retry.
  if (size - off - kHeader < f.len) return Next::kMore;
  f.payload = data + off + kHeader;
  off += kHeader + size_t{f.len};
  return Next::kFrame;
}

}  // namespace fex_client
