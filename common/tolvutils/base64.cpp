/*
 * Converts between bytes and padded base64 text by passing 24 bits at a time through an integer:
 * three bytes on one side, four symbols of six bits on the other. The decoding table is built from
 * the encoding alphabet at compile time, so the two directions cannot disagree.
 */
#include "common/tolvutils/base64.h"

#include <array>
#include <cstdint>

namespace common::tolvutils {

namespace {

constexpr const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Indexed by the unsigned byte value; -1 marks bytes outside the alphabet, "=" and line breaks
// among them, which the decoder handles before the lookup.
constexpr std::array<int8_t, 256> kDecode = [] {
  std::array<int8_t, 256> t{};
  t.fill(-1);
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}();

bool LineBreak(char c) { return c == '\r' || c == '\n'; }

}  // namespace

std::string Base64StdEncode(std::string_view b) {
  std::string out;
  out.reserve((b.size() + 2) / 3 * 4);
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(b[k])); };
  for (; i + 3 <= b.size(); i += 3) {
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(v >> s) & 63]);
  }
  const size_t rest = b.size() - i;
  if (rest > 0) {
    // Missing bytes count as zero bits. "fo" gives 0x666f00, whose first three symbols are "Zm8";
    // the fourth becomes "=".
    uint32_t v = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

bool Base64StdDecode(std::string_view s, std::string& out) {
  out.clear();
  out.reserve(s.size() / 4 * 3);
  size_t i = 0;
  for (;;) {
    uint32_t v = 0;
    int n = 0;     // symbols of the group
    int pads = 0;  // "=" of the group
    // Line breaks are skipped before each symbol, so one may fall inside a group.
    while (n + pads < 4) {
      while (i < s.size() && LineBreak(s[i])) ++i;
      if (i == s.size()) break;
      const char c = s[i++];
      if (c == '=') {
        if (n < 2) return false;  // padding needs two symbols before it
        ++pads;
        continue;
      }
      if (pads > 0 || kDecode[static_cast<unsigned char>(c)] < 0) return false;
      v = (v << 6) | static_cast<uint32_t>(kDecode[static_cast<unsigned char>(c)]);
      ++n;
    }
    if (n + pads == 0) return true;  // the end, after whole groups
    if (n + pads < 4) return false;  // a group cut short
    // Moves the symbols to the top of the 24 bits as if the pads were zeros. "Zg==" has n = 2 and
    // becomes 0x660000, of which n - 1 = 1 byte, "f", is kept.
    v <<= 6 * pads;
    const char bytes[3] = {static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
    out.append(bytes, static_cast<size_t>(n - 1));
    if (pads > 0) {
      while (i < s.size() && LineBreak(s[i])) ++i;
      return i == s.size();  // padding ends the text
    }
  }
}

}  // namespace common::tolvutils
