// The reading of what an RPC server sends on a link, apart from the link (gralo_vekt.h tells the
// frames and the answers): frames cut from the received bytes, checked and added to the answer of the
// request they belong to, and the answer given to the caller.
#pragma once
#include <boost/json.hpp>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "gralo_vekt.h"

namespace gralo_vekt {

// The body of the next frame of in from off: 1 a body (off moved past it), 0 more bytes needed, -1 a
// protocol error (a length of 0 or above maxFrame).
int NextFrame(const std::string& in, size_t& off, uint32_t maxFrame, std::string_view& body);

// A frame of the server, checked: false for a protocol error (not a JSON object, an unknown "op", a
// member of the wrong type).
struct ServerFrame {
  std::string op;
  uint64_t id = 0;
  boost::json::object o;
};
bool DecodeFrame(std::string_view body, ServerFrame& f);

// The answer of a request while it is awaited.
struct Pending {
  bool done = false;
  int err = 0;  // a library error that ended the wait
  std::string chunks;
  bool chunked = false;
  bool isResult = false;
  boost::json::object result;
  bool hasText = false;
  std::string text;
  std::condition_variable cv;
};

// Adds a frame of the request to its answer; true when it is the last one (a list or a result).
bool AddToAnswer(Pending& p, ServerFrame& f);
// Fills the caller's answer from a complete one; 0, or ENOMEM when memory ran out (nothing is left
// allocated then but what the caller already owns in the answer).
int FillAnswer(Pending& p, VEKT_ALLOC_PF alloc, VEKT_ANSWER_S* a);

}  // namespace gralo_vekt
