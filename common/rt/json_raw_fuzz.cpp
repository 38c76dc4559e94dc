// Feeds arbitrary bytes to the raw member scanner of request bodies and to the compactor of stored
// texts; what the scanner accepts, the compactor must accept too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/rt/json_raw.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<common::rt::RawMember> members;
  std::string compact;
  const bool object = common::rt::RawObjectMembers(text, members);
  const bool value = common::rt::CompactJson(text, compact);
  if (object && !value) std::abort();
  if (value && !common::rt::IsJsonValue(compact)) std::abort();
  for (const auto& m : members)
    if (!common::rt::IsJsonValue(m.value)) std::abort();
  return 0;
}
