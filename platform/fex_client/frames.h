// The cutting of a channel's received bytes into frames, apart from the reader thread (fex_client.h
// tells the frames).
#pragma once
#include <cstddef>
#include <cstdint>

namespace fex_client {

struct Frame {
  uint8_t type = 0;
  uint32_t len = 0;
  const char* payload = nullptr;  // len bytes within the data given
};

enum class Next {
  kFrame,        // a whole frame, off moved past it
  kMore,         // the frame at off is not whole yet
  kUnknownType,  // a frame type the library does not take: a protocol error
  kTooLong,      // a length above FEX_MAX_PAYLOAD: a protocol error
};

// The frame at data[off, size). A header's faults are found as soon as the header is whole.
Next NextFrame(const char* data, size_t size, size_t& off, Frame& f);

}  // namespace fex_client
