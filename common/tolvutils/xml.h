#pragma once
// XML tokens: the flat list of element names (and texts) of a document such as a NETCONF reply.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/rt/error.h"

namespace common::tolvutils {

// Reads the document as XML tokens: every start and end tag gives its element's local name (the
// name without a namespace prefix), and with withText every piece of character data that is not
// blank gives its text trimmed of surrounding white space. Comments, processing instructions and
// declarations are skipped; no DTD is read and only the five predefined entities and character
// references are known. Not well-formed input gives "parsing netconf xml failed" and no list.
common::rt::Error XmlParserHandler(std::string_view text, bool withText, std::vector<std::string>* out);

// The same reading, giving the start tags in document order: each element's depth (0 for an element
// at the top of the document) and its local name.
common::rt::Error XmlStartTags(std::string_view text, std::vector<std::pair<size_t, std::string>>* out);

}  // namespace common::tolvutils
