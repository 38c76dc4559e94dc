#pragma once
// Text helpers shared by every package: ASCII case mapping and comparison, trimming, and the one
// parser of decimal integers. Bytes outside ASCII are never changed or folded.
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace common::rt {

constexpr char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char UpperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Into out, reusing its buffer.
// Overwrites the whole storage of s (its capacity, so bytes of earlier longer contents too) with
// zero bytes, then empties it. For buffers that held a secret.
inline void WipeString(std::string& s) {
  s.resize(s.capacity());
  volatile char* p = s.data();
  for (size_t i = 0; i < s.size(); ++i) p[i] = 0;
  s.clear();
}

// Sixteen bytes at a time (the compiler's vectors: SSE2, NEON) from p on: the first byte below lo, above
// hi or one of the Except bytes, or where fewer than sixteen bytes are left (for the caller to read on).
template <unsigned char... Except>
const char* SkipRangeByVectors(const char* p, const char* end, unsigned char lo, unsigned char hi) {
  using Lanes = unsigned char __attribute__((vector_size(16)));
  static_assert(std::endian::native == std::endian::little, "the lanes are read as little-endian words");
  while (end - p >= 16) {
    Lanes w;
    std::memcpy(&w, p, 16);
    auto outside = (w - lo) > static_cast<unsigned char>(hi - lo);  // below lo wraps round too
    ((outside |= (w == Except)), ...);
    uint64_t half[2];
    std::memcpy(half, &outside, 16);
    // A true lane is all ones; read as little-endian words, the first lane is the lowest byte.
    if ((half[0] | half[1]) != 0) return p + (half[0] ? std::countr_zero(half[0]) / 8 : 8 + std::countr_zero(half[1]) / 8);
    p += 16;
  }
  return p;
}

// The first byte from p on that is below lo, above hi or one of the Except bytes; end when there is
// none. The last few bytes one by one.
template <unsigned char... Except>
const char* FirstOutsideRange(const char* p, const char* end, unsigned char lo, unsigned char hi) {
  for (p = SkipRangeByVectors<Except...>(p, end, lo, hi); p < end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c < lo || c > hi || ((c == Except) || ...)) return p;
  }
  return end;
}

namespace textdetail {
struct Bytes16 {
  uint64_t w[2];
};
// Copies n bytes (sizeof(T) <= n <= 2 * sizeof(T)) as two words, overlapping when n is less than two:
// both are loaded before either is stored.
template <typename T>
inline void MoveTwoWords(char* dst, const char* src, size_t n) {
  T a, b;
  std::memcpy(&a, src, sizeof a);
  std::memcpy(&b, src + n - sizeof b, sizeof b);
  std::memcpy(dst, &a, sizeof a);
  std::memcpy(dst + n - sizeof b, &b, sizeof b);
}
}  // namespace textdetail

// Copies n bytes from src to dst (the two may overlap). Copies of up to 32 bytes, as most header names
// and values are, go through registers without a call: every byte is loaded before any is stored.
inline void MoveBytes(char* dst, const char* src, size_t n) {
  if (n > 32) std::memmove(dst, src, n);
  else if (n >= 16) textdetail::MoveTwoWords<textdetail::Bytes16>(dst, src, n);
  else if (n >= 8) textdetail::MoveTwoWords<uint64_t>(dst, src, n);
  else if (n >= 4) textdetail::MoveTwoWords<uint32_t>(dst, src, n);
  else if (n > 0) {
    const char x = src[0], y = src[n / 2], z = src[n - 1];
    dst[0] = x;
    dst[n / 2] = y;
    dst[n - 1] = z;
  }
}

// Whether s holds a CR or an LF (two scans: find_first_of("\r\n") searches the pair once per byte).
inline bool HasLineBreak(std::string_view s) {
  return std::memchr(s.data(), '\n', s.size()) != nullptr || std::memchr(s.data(), '\r', s.size()) != nullptr;
}

inline void ToLowerInto(std::string_view s, std::string& out) {
  out.assign(s.data(), s.size());
  for (char& c : out) c = LowerAscii(c);
}
inline std::string ToLower(std::string_view s) {
  std::string r;
  ToLowerInto(s, r);
  return r;
}
inline std::string ToUpper(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = UpperAscii(c);
  return r;
}

// Equal under ASCII case folding.
constexpr bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i] && LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  return true;
}

// The value of a hexadecimal digit, -1 for any other byte.
constexpr int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Blank, tab, line feed, vertical tab, form feed, carriage return.
constexpr bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// s with every occurrence of from replaced by to, scanning left to right (an empty from changes nothing).
inline std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  if (from.empty()) return std::string(s);
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  for (size_t at; (at = s.find(from, pos)) != std::string_view::npos; pos = at + from.size()) {
    out.append(s.substr(pos, at - pos));
    out.append(to);
  }
  out.append(s.substr(pos));
  return out;
}

// Removes every occurrence of what from s, in place, scanning left to right as ReplaceAll does.
inline void EraseAll(std::string& s, std::string_view what) {
  if (what.empty()) return;
  size_t w = s.find(what);
  if (w == std::string::npos) return;
  size_t r = w;
  for (;;) {
    r += what.size();
    size_t next = std::string_view(s).find(what, r);
    size_t end = next == std::string::npos ? s.size() : next;
    std::memmove(s.data() + w, s.data() + r, end - r);
    w += end - r;
    if (next == std::string::npos) break;
    r = next;
  }
  s.resize(w);
}

// s without the ASCII white space at either end.
constexpr std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// The fields of s: the runs of bytes between runs of ASCII white space, in order.
inline std::vector<std::string_view> SplitFields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsSpace(s[i])) ++i;
    size_t j = i;
    while (j < s.size() && !IsSpace(s[j])) ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// A decimal integer: an optional "+" or "-", then one or more digits, nothing else, within 64 bits.
// False (out unchanged) for anything else.
constexpr bool ParseInt(std::string_view s, int64_t& out) {
  bool neg = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  const uint64_t limit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + (neg ? 1 : 0);
  uint64_t acc = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (acc > (limit - d) / 10) return false;
    acc = acc * 10 + d;
  }
  out = neg ? static_cast<int64_t>(0 - acc) : static_cast<int64_t>(acc);
  return true;
}

}  // namespace common::rt
