// Feeds arbitrary bytes as a received mesh stream to the frame cutting of MESH_RecvMsg: once whole and
// once split into reads of varying sizes, handed out with varying room. Both give the same frames and
// the same skipped too long frames, in the same order, and account for every byte.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/gralo_mesh/frames.h"
#include "tests/fuzz/fuzz.h"

namespace {

using gralo_mesh::Cut;

constexpr uint32_t kBufLens[] = {0, 1, 8, 16, 64, 256, 4096, 65536};  // 65536: the AAA link's
constexpr uint32_t kWorkerRoom = 32;

using fuzz::Check;

struct Outcome {
  std::vector<std::string> events;  // a frame: "F" id payload; a too long frame: "T" and its size
  uint64_t framed = 0;              // header and payload bytes of the frames handed out or skipped
  std::string rest;
  uint64_t skip = 0;
};

// Reads the stream (fuzz::InReads), calling as MESH_RecvMsg does after each read.
Outcome Run(std::string_view stream, uint32_t buflen, uint32_t room, uint16_t seed) {
  Outcome o;
  gralo_mesh::RecvBuffer b;
  std::unique_ptr<char[]> buf(new char[buflen]);  // exactly buflen: a write past it is caught
  std::vector<MESH_MSG_VEC_S> vecs(room);
  auto drain = [&] {
    for (;;) {
      uint32_t filled = 0;
      size_t used = 0;
      const size_t sizeBefore = b.in.size();
      const uint64_t skipBefore = b.skip;
      const Cut cut = gralo_mesh::CutFrames(b, buf.get(), buflen, vecs.data(), room, filled, used);
      Check(filled <= room && used <= buflen);
      size_t sum = 0;
      for (uint32_t i = 0; i < filled; ++i) {
        const MESH_MSG_VEC_S& v = vecs[i];
        Check(v.pscMsgBuf == buf.get() + sum && v.uiMsgLen <= buflen);
        sum += v.uiMsgLen;
        std::string e = "F";
        e.append(reinterpret_cast<const char*>(&v.uiMsgID), 4);
        e.append(v.pscMsgBuf, v.uiMsgLen);
        o.events.push_back(std::move(e));
        o.framed += 8 + uint64_t{v.uiMsgLen};
      }
      Check(sum == used);
      if (cut == Cut::kMore) return;
      if (cut == Cut::kFull) {
        Check(filled > 0);  // a call that hands out nothing never stops for room
        continue;
      }
      // A too long frame: what this call dropped of it, and what is still to come (the rest of an
      // earlier one was dropped first).
      Check(filled == 0);
      const uint64_t extent = sizeBefore - b.in.size() - skipBefore + b.skip;
      Check(extent > 8 + uint64_t{buflen});
      o.framed += extent;
      o.events.push_back("T" + std::to_string(extent));
    }
  };
  fuzz::InReads(stream, seed, [&](std::string_view read) {
    b.in.append(read);
    drain();
  });
  o.rest = b.in;
  o.skip = b.skip;
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const uint32_t buflen = kBufLens[data[0] % 8];
  const uint32_t room = 1 + data[1] % kWorkerRoom;
  const uint16_t seed = static_cast<uint16_t>(data[2] | data[3] << 8);
  const std::string_view stream(reinterpret_cast<const char*>(data + 4), size - 4);

  const Outcome whole = Run(stream, buflen, kWorkerRoom, 0);
  const Outcome split = Run(stream, buflen, room, seed);
  Check(split.events == whole.events && split.rest == whole.rest && split.skip == whole.skip);
  // Every byte is handed out, skipped, or still waits as the start of a frame.
  Check(whole.framed == stream.size() - whole.rest.size() + whole.skip);
  Check(whole.skip == 0 || whole.rest.empty());
  return 0;
}
