/*
 * Independent helpers that turn addresses, native strings, URL queries and flag texts into the
 * forms callers need, and hide or clear secrets. Most are stateless and work only on their
 * arguments. The exceptions are two process-wide switches held in atomics. Parsers that fill
 * output arguments clear them first, so a failed call leaves no stale result.
 */
#include "common/tolvutils/convert.h"

#include <string.h>
#include <sys/stat.h>

#include <atomic>
#include <cctype>

#include "common/rt/json_writer.h"
#include "common/rt/text.h"
#include "ziv/core/http/http.h"
#include "ziv/core/logs/logs.h"

namespace common::tolvutils {

Error Ipv4ToUint32(std::span<const uint8_t> b, uint32_t& out) {
  out = 0;
  if (b.size() != 4) return Error("invalid ipv4");
  out = b[0] | (uint32_t{b[1]} << 8) | (uint32_t{b[2]} << 16) | (uint32_t{b[3]} << 24);
  return {};
}

std::array<uint8_t, 16> Uint32ToIpv4(uint32_t n) {
  std::array<uint8_t, 16> a{};
  a[10] = a[11] = 0xff;
  a[12] = static_cast<uint8_t>(n >> 24);
  a[13] = static_cast<uint8_t>(n >> 16);
  a[14] = static_cast<uint8_t>(n >> 8);
  a[15] = static_cast<uint8_t>(n);
  return a;
}

std::string Uint8PtrToStr(const uint8_t* p, uint32_t count) {
  if (!p || count == 0) {
    ziv::core::logs::Error("invalid input point or length.");
    return "";
  }
  return std::string(reinterpret_cast<const char*>(p), count);
}

// Ten zero bytes and two 0xff bytes select the dotted form. Any other address is written as eight
// hexadecimal groups, with the longest zero run shortened to "::".
std::string Uint82IPIpv6Str(std::span<const uint8_t, 16> b) {
  bool mapped = b[10] == 0xff && b[11] == 0xff;
  for (int i = 0; i < 10 && mapped; ++i) mapped = b[i] == 0;
  if (mapped) {
    return std::to_string(b[12]) + "." + std::to_string(b[13]) + "." + std::to_string(b[14]) + "." + std::to_string(b[15]);
  }
  uint16_t g[8];
  // Groups are big-endian: bytes 0x20, 0x01 make 0x2001.
  for (int i = 0; i < 8; ++i) g[i] = static_cast<uint16_t>((b[2 * i] << 8) | b[2 * i + 1]);
  // The longest run of two or more zero groups, the first on a tie.
  int bestStart = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    // A single zero group is not shortened; it is written as "0".
    if (j - i >= 2 && j - i > bestLen) {
      bestStart = i;
      bestLen = j - i;
    }
    i = j;
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out += "::";
      // The loop's own increment steps over the last group of the run. For 2001:db8:0:0:0:0:0:1
      // the run starts at 2 with length 5, so i becomes 6, then 7, and the text is "2001:db8::1".
      i += bestLen - 1;
      continue;
    }
    // No separator at the start or right after "::", which already ends in a colon.
    if (!out.empty() && out.back() != ':') out += ':';
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      int d = (g[i] >> shift) & 15;
      // Drops leading zeros, so 0x0db8 gives "db8"; the last digit is written even when it is 0.
      if (d || started || shift == 0) {
        out += hex[d];
        started = true;
      }
    }
  }
  return out;
}

Error XmlJsonEncode(std::string_view text, std::string& out) {
  out.clear();
  common::rt::AppendJsonString(out, text, /*escapeHtml=*/false);
  out += '\n';
  return {};
}

namespace {

bool ValidEscapes(std::string_view s) { return !ziv::core::http::EscapeError(s); }

}  // namespace

// Control characters, a leading colon or a bad escape outside the query fail the whole URL. A bad
// pair inside the query is only skipped, and the rest is still read.
Error ParseQuery(std::string_view url, std::map<std::string, std::string>& out) {
  out.clear();
  for (char c : url) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return Error("invalid control character in URL");
  }
  if (!url.empty() && url[0] == ':') return Error("missing protocol scheme");
  std::string_view rest = url;
  std::string_view frag;
  // The fragment is cut off first, so a "?" after "#" does not start a query: "/p#x?a=1" yields no
  // keys.
  if (size_t h = rest.find('#'); h != std::string_view::npos) {
    frag = rest.substr(h + 1);
    rest = rest.substr(0, h);
  }
  std::string_view query;
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  if (!ValidEscapes(rest) || !ValidEscapes(frag)) return Error("invalid URL escape");
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // A pair holding a semicolon is dropped whole, not split at it.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    std::string key, value;
    if (!ziv::core::http::QueryUnescape(pair.substr(0, eq), key)) continue;
    // A key without "=" is kept with an empty value: "a=1&a=2&b" gives a = "1" and b = "".
    if (eq != std::string_view::npos && !ziv::core::http::QueryUnescape(pair.substr(eq + 1), value)) continue;
    out.emplace(std::move(key), std::move(value));  // the first value of a key stays
  }
  return {};
}

bool UnWrapperPlaceholder(std::string_view text, std::string& whole, std::string& inner) {
  static constexpr std::string_view kOpen = "<placeholder>", kClose = "</placeholder>";
  whole.clear();
  inner.clear();
  // An opening tag with no closing tag on its line is passed over, and the search resumes one byte
  // later.
  for (size_t start = text.find(kOpen); start != std::string_view::npos; start = text.find(kOpen, start + 1)) {
    size_t from = start + kOpen.size();
    size_t eol = text.find('\n', from);
    std::string_view line = text.substr(from, eol == std::string_view::npos ? std::string_view::npos : eol - from);
    size_t close = line.rfind(kClose);
    if (close == std::string_view::npos) continue;
    whole.assign(text.substr(start, kOpen.size() + close + kClose.size()));
    inner.assign(line.substr(0, close));
    return true;
  }
  return false;
}

void ClearStringMemory(char* p, size_t n) {
  if (p && n) ::explicit_bzero(p, n);
}

// Clears size() bytes and keeps the length, so the string then holds that many zero bytes.
void ClearStringMemory(std::string& s) { ClearStringMemory(s.data(), s.size()); }

// Only the lowest byte of the two's complement value counts: "256" is 0x100 and gives false, "-1"
// ends in 0xff and gives true. Empty text, a lone sign, other characters and numbers outside 64
// signed bits give false.
bool StringToBool(std::string_view s) {
  if (s == "true") return true;
  size_t i = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    i = 1;
  }
  if (i >= s.size()) return false;
  uint64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    uint64_t d = static_cast<uint64_t>(s[i] - '0');
    // Checked before multiplying so that v * 10 + d cannot wrap; the test after it catches the
    // last few values above 2^63.
    if (v > (uint64_t{1} << 63) / 10) return false;
    v = v * 10 + d;
    if (v > (uint64_t{1} << 63)) return false;
  }
  // 2^63 itself is allowed only with a minus sign.
  if (!neg && v == (uint64_t{1} << 63)) return false;  // out of the signed 64-bit range
  uint64_t twos = neg ? (~v + 1) : v;
  return (twos & 0xff) != 0;
}

bool IfStringArrayContainsOneStr(std::string_view s, const std::vector<std::string>& list) {
  for (const auto& e : list)
    if (e == s) return true;
  return false;
}

bool IsStrArrayContains(const std::vector<std::string>& list, std::string_view s) { return IfStringArrayContainsOneStr(s, list); }

bool IsIntArrayContains(const std::vector<int64_t>& list, int64_t v) {
  for (auto e : list)
    if (e == v) return true;
  return false;
}

bool IsFileExit(const std::string& path) {
  struct stat st;
  // stat follows symbolic links: a directory counts as present, a dangling link does not.
  return ::stat(path.c_str(), &st) == 0;
}

std::string CompressStr(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    // A vertical tab is kept, although common::rt::IsSpace counts it as white space.
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f') continue;
    out += c;
  }
  return out;
}

namespace {
// Each switch is atomic on its own; reading both gives no joint snapshot.
std::atomic<bool> g_taskRights{true};
std::atomic<bool> g_vsysCheck{true};
}  // namespace

void SetCheckPermissionByTask(bool on) { g_taskRights.store(on); }
bool CheckPermissionByTask() { return g_taskRights.load(); }
void SetCheckVsysEnable(bool on) { g_vsysCheck.store(on); }
bool CheckVsysEnable() { return g_vsysCheck.load(); }

namespace {
// A member whose value is a secret: "Token", "pkiPwd", or any name holding "pwd" or "password", in any
// letter case.
bool SecretMember(std::string_view name) {
  const std::string n = common::rt::ToLower(name);
  return n == "token" || n.find("pwd") != std::string::npos || n.find("password") != std::string::npos;
}
}  // namespace

// Copies members up to the first secret one and stops there: "a=1&Token=x&y&b=2" becomes
// "a=1&Token=******".
std::string MaskQuerySecrets(std::string_view q) {
  std::string out;
  size_t i = 0;
  while (i < q.size()) {
    // A member runs from the start or an "&" to the next "&".
    size_t end = q.find('&', i);
    if (end == std::string_view::npos) end = q.size();
    const std::string_view member = q.substr(i, end - i);
    const size_t eq = member.find('=');
    // A name without "=" carries no value, so it is copied even if it matches.
    if (eq != std::string_view::npos && SecretMember(member.substr(0, eq))) {
      // The query is decoded: its value may hold an "&" of its own, so nothing after it can be told
      // apart from it.
      out.append(member.substr(0, eq + 1));
      out += "******";
      return out;
    }
    out.append(member);
    // Adds the separator only where the input had one, so a trailing "&" survives and none is
    // invented.
    if (end < q.size()) out += '&';
    i = end + 1;
  }
  return out;
}

}  // namespace common::tolvutils
