#include "common/rt/json_writer.h"

#include <array>
#include <cstdint>

namespace common::rt {

size_t Utf8Len(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t n = s.size() - i;
  if (c < 0x80) return 1;
  if (c >= 0xc2 && c <= 0xdf) return n >= 2 && (b(i + 1) & 0xc0) == 0x80 ? 2 : 0;
  if (c >= 0xe0 && c <= 0xef) {
    if (n < 3 || (b(i + 1) & 0xc0) != 0x80 || (b(i + 2) & 0xc0) != 0x80) return 0;
    if (c == 0xe0 && b(i + 1) < 0xa0) return 0;   // overlong
    if (c == 0xed && b(i + 1) >= 0xa0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xf0 && c <= 0xf4) {
    if (n < 4 || (b(i + 1) & 0xc0) != 0x80 || (b(i + 2) & 0xc0) != 0x80 || (b(i + 3) & 0xc0) != 0x80) return 0;
    if (c == 0xf0 && b(i + 1) < 0x90) return 0;
    if (c == 0xf4 && b(i + 1) >= 0x90) return 0;
    return 4;
  }
  return 0;
}

void AppendUtf8(std::string& o, uint32_t r) {
  if (r < 0x80) {
    o += static_cast<char>(r);
  } else if (r < 0x800) {
    o += static_cast<char>(0xC0 | (r >> 6));
    o += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    o += static_cast<char>(0xE0 | (r >> 12));
    o += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    o += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    o += static_cast<char>(0xF0 | (r >> 18));
    o += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    o += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    o += static_cast<char>(0x80 | (r & 0x3F));
  }
}

void AppendJsonString(std::string& out, std::string_view s, bool escapeHtml) {
  static const char* hex = "0123456789abcdef";
  // Bytes that go out as they are: printable ASCII but the quote and the backslash (and, when asked,
  // the HTML specials).
  static constexpr auto kPlain = [] {
    std::array<uint8_t, 256> t{};
    for (int b = 0x20; b < 0x80; ++b) t[b] = 1;
    t['"'] = t['\\'] = 0;
    for (unsigned char h : {'<', '>', '&'}) t[h] = 2;
    return t;
  }();
  const uint8_t plain = escapeHtml ? 1 : 3;
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    size_t run = i;
    while (run < s.size() && (kPlain[static_cast<unsigned char>(s[run])] & plain)) ++run;
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20 || (escapeHtml && (c == '<' || c == '>' || c == '&'))) {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 15];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    size_t n = Utf8Len(s, i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (n == 3 && c == 0xe2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xa8 || static_cast<unsigned char>(s[i + 2]) == 0xa9)) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

}  // namespace common::rt
