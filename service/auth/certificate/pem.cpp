/*
 * Walks the text piece by piece, remembering only a view of the latest non-blank one, and copies
 * just that at the end.
 */
#include "service/auth/certificate/pem.h"

#include <algorithm>

namespace service::auth::certificate {

namespace {

constexpr std::string_view kEndLine = "-----END CERTIFICATE-----";

bool Blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

}  // namespace

std::string getLastCa(std::string_view pem) {
  std::string_view last;
  size_t start = 0;
  while (start < pem.size()) {
    size_t end = pem.find(kEndLine, start);
    // Without a further end line, the rest of the text forms the final piece.
    end = end == std::string_view::npos ? pem.size() : end + kEndLine.size();
    std::string_view piece = pem.substr(start, end - start);
    if (!Blank(piece)) last = piece;
    start = end;
  }
  return std::string(last);
}

}  // namespace service::auth::certificate
