#pragma once
// Base64 of the standard alphabet with padding (RFC 4648, section 4).
#include <string>
#include <string_view>

namespace common::tolvutils {

// Decodes s into out. Line breaks (CR, LF) are skipped. On malformed input it returns false and out
// holds the bytes of the whole groups decoded before the fault.
bool Base64StdDecode(std::string_view s, std::string& out);
// The encoding of b, padded to whole groups of four.
std::string Base64StdEncode(std::string_view b);

}  // namespace common::tolvutils
