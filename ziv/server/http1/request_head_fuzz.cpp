// Request line and header parsing of the HTTP/1.1 connections, on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ziv/server/http1/http1.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ziv::core::http::Request r;
  size_t used = 0;
  int s = ziv::server::http1::ParseRequestHead(std::string_view(reinterpret_cast<const char*>(data), size), r, used);
  if (s == 0 && used > size) __builtin_trap();
  return 0;
}
