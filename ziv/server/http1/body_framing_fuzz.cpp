// The body framing of the HTTP/1.1 connections (chunk sizes, extensions, trailers, Content-Length) on
// arbitrary bytes, read as a connection reads them: the request whole in one read and in reads of
// varying sizes, its body taken into a small or a large room. Either way a head is taken alike, its
// body is the same bytes and ends (or is refused) alike, and the input waiting for a line's end never
// passes its limits. The first two input bytes choose the reads, the third the room and what goes before the
// rest: nothing (the input holds its own head), a chunked request's head or a head up to
// "Content-Length: " (the input goes on with the length).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tests/fuzz/fuzz.h"
#include "ziv/server/http1/head_testing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const uint16_t seed = static_cast<uint16_t>(data[0] | data[1] << 8);
  const uint8_t choice = data[2];
  static constexpr std::string_view kHeads[] = {
      "",
      "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: ",
  };
  static constexpr size_t kRooms[] = {1, 7, 4096, 65536};
  std::string stream(kHeads[choice % 3]);
  stream.append(reinterpret_cast<const char*>(data + 3), size - 3);
  const size_t room = kRooms[choice / 3 % 4];

  using ziv::server::http1::testing::ReadRequest;
  const auto whole = ReadRequest(stream, room, [&] { return stream.size(); });
  fuzz::Reads reads(seed);
  const auto pieces = ReadRequest(stream, room, [&] { return reads.Next(); });
  fuzz::Check(whole.withinLimits && pieces.withinLimits);
  // (A malformed head may wait for its end in pieces where it is refused at once whole.)
  fuzz::Check((whole.head == 0) == (pieces.head == 0));
  if (whole.head != 0) return 0;
  fuzz::Check(whole.done == pieces.done && whole.body == pieces.body);
  // A request with more than one fault may be refused for either (a trailer section past its limit with
  // a bad field in it: 431 when it comes in pieces, 400 once whole).
  fuzz::Check((whole.refused != 0) == (pieces.refused != 0));
  fuzz::Check(whole.body.size() <= stream.size());
  return 0;
}
