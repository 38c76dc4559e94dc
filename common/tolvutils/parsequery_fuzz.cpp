// Outside input: URL texts given to ParseQuery.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/tolvutils/convert.h"

// Both parsers get a view over the raw bytes, so the length limits them and no terminating zero is
// needed. The outputs start empty for each input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::map<std::string, std::string> m;
  (void)common::tolvutils::ParseQuery(std::string_view(reinterpret_cast<const char*>(data), size), m);
  std::string whole, inner;
  (void)common::tolvutils::UnWrapperPlaceholder(std::string_view(reinterpret_cast<const char*>(data), size), whole, inner);
  return 0;
}
