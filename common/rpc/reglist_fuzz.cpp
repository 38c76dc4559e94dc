// Feeds arbitrary bytes to the decoders of the servers' registration lists and the master's server
// messages.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/rpc/fetch.h"
#include "ziv/core/logs/logs.h"

namespace {
class Silent : public ziv::core::logs::LogInterface {
 public:
  void Debug(const std::string&) override {}
  void Error(const std::string&) override {}
  void Info(const std::string&) override {}
  void Warn(const std::string&) override {}
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Silent silent;
  static bool once = (ziv::core::logs::SetSink(&silent), true);
  (void)once;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  common::rpc::ServerRegList list;
  std::string err;
  (void)common::rpc::DecodeRegList(text, list, err);
  (void)common::rpc::ProcRpcCommMsg(text, "");
  return 0;
}
