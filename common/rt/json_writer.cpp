#include "common/rt/json_writer.h"

#include <array>
#include <cstdint>
#include <cstring>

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

namespace {

// Bytes that go out as they are: printable ASCII but the quote and the backslash, and, in the first
// table, the HTML specials.
constexpr auto kPlain = [] {
  std::array<std::array<bool, 256>, 2> t{};
  for (int b = 0x20; b < 0x80; ++b) t[0][b] = t[1][b] = b != '"' && b != '\\';
  for (unsigned char h : {'<', '>', '&'}) t[0][h] = false;
  return t;
}();

// True when none of the eight bytes of x needs escaping (see kPlain).
inline bool AllPlain8(uint64_t x, bool escapeHtml) {
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  auto hasZero = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  uint64_t bad = (x & kHigh) | ((x - kOnes * 0x20) & ~x & kHigh) | hasZero(x ^ (kOnes * '"')) |
                 hasZero(x ^ (kOnes * '\\'));
  if (escapeHtml) bad |= hasZero(x ^ (kOnes * '<')) | hasZero(x ^ (kOnes * '>')) | hasZero(x ^ (kOnes * '&'));
  return bad == 0;
}

// End of the run of plain bytes of s that starts at i: eight bytes at a time, then byte by byte.
size_t PlainRunEnd(std::string_view s, size_t i, bool escapeHtml) {
  const bool* plain = kPlain[escapeHtml ? 0 : 1].data();
  for (uint64_t x; i + 8 <= s.size(); i += 8) {
    std::memcpy(&x, s.data() + i, 8);
    if (!AllPlain8(x, escapeHtml)) break;
  }
  while (i < s.size() && plain[static_cast<unsigned char>(s[i])]) ++i;
  return i;
}

// Strings up to this length are composed on the stack (with what goes before and after them) and
// appended in one piece when they need no escaping, which is what most keys and values are.
constexpr size_t kShortText = 64;

}  // namespace

void AppendJsonText(std::string& out, char before, std::string_view s, char after, bool escapeHtml) {
  static const char* hex = "0123456789abcdef";
  if (s.size() <= kShortText) {
    char buf[kShortText + 4];
    char* p = buf;
    *p = before;
    p += before != 0;
    *p++ = '"';
    const bool* plain = kPlain[escapeHtml ? 0 : 1].data();
    size_t i = 0;
    for (; i < s.size() && plain[static_cast<unsigned char>(s[i])]; ++i) p[i] = s[i];
    if (i == s.size()) {
      p += i;
      *p++ = '"';
      *p = after;
      p += after != 0;
      out.append(buf, static_cast<size_t>(p - buf));
      return;
    }
  }
  if (before) out += before;
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    size_t run = PlainRunEnd(s, i, escapeHtml);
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
  if (after) out += after;
}

void AppendJsonString(std::string& out, std::string_view s, bool escapeHtml) { AppendJsonText(out, 0, s, 0, escapeHtml); }

}  // namespace common::rt
