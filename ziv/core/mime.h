#pragma once
// The process-wide media-type registry: file-name extension -> media type. It holds the platform's
// common types and the framework's own table (which wins for an extension in both), is filled once
// before its first use and only read afterwards.
#include <string>
#include <string_view>

namespace ziv::core {

// The media type of an extension (dot included), looked up as written and then in lower case;
// "" when unknown. A "text/" type without a charset carries "; charset=utf-8".
std::string TypeByExtension(std::string_view ext);
// The media type of a path's extension (after its last dot in the last element); "" when none.
std::string TypeByPath(std::string_view path);
// Fills the registry now (it is also filled on the first look-up); safe to call more than once.
void RegisterMediaTypes();

}  // namespace ziv::core
