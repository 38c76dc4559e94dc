// Feeds arbitrary bytes to the decoders of the servers' registration lists and the master's server
// messages.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/rpc/fetch.h"
#include "ziv/core/logs/discard.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool once = (ziv::core::logs::DiscardLogs(true), true);
  (void)once;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  common::rpc::ServerRegList list;
  std::string err;
  (void)common::rpc::DecodeRegList(text, list, err);
  (void)common::rpc::ProcRpcCommMsg(text, "");
  return 0;
}
