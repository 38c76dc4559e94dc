// Request line and header parsing of the HTTP/1.1 connections, on arbitrary bytes: a head read in one
// pass must read as the tokenizer reads it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ziv/server/http1/head_testing.h"
#include "ziv/server/http1/http1.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  ziv::core::http::Request r;
  size_t used = 0;
  int s = ziv::server::http1::ParseRequestHead(in, r, used);
  if (s == 0 && used > size) __builtin_trap();
  using ziv::server::http1::testing::ReadHead;
  if (ReadHead(in, false).text != ReadHead(in, true).text) __builtin_trap();
  return 0;
}
