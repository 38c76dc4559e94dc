// Feeds arbitrary bytes to the XML token reader.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/tolvutils/xml.h"

// Runs both modes on the same bytes, as withText decides whether Emit trims and stores text.
// Rejected input is a normal outcome.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> out;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)common::tolvutils::XmlParserHandler(text, true, &out);
  (void)common::tolvutils::XmlParserHandler(text, false, &out);
  return 0;
}
