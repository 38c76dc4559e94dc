/*
 * A set of independent helpers: masking text, random letter-and-digit strings, guarded background
 * tasks, IPv4 text to integers, and the slow-request thresholds. Both IP conversions share one
 * parser and differ in byte order alone. The thresholds are separate atomics that can be changed
 * while requests are being handled. Random strings draw their bytes from the replaceable source
 * behind ReadRandom.
 */
#include "ziv/core/utils/utils.h"

#include <unistd.h>

#include <cmath>
#include <exception>
#include <vector>

#include "common/rt/go.h"
#include "common/rt/text.h"
#include "ziv/core/http/http.h"
#include "ziv/core/logs/logs.h"
#include "ziv/core/utils/random.h"

namespace ziv::core::utils {

namespace logs = ziv::core::logs;

std::string anonymizeAll(size_t n) { return std::string(n, '*'); }

// Masks the middle and keeps equal ends. With 11 bytes, ratio 0.5 and a minimum of at most 6,
// masked is 6, keep is (11 - 6) / 2 = 2, and 7 stars stand between the two ends. It works on
// bytes, so a multi-byte character can be cut.
std::string Anonymize(std::string_view s, std::optional<double> ratio) {
  size_t L = s.size();
  if (L <= kAnonymizeMinMasked) return anonymizeAll(L);
  double r = kAnonymizeRatio;
  // A ratio outside the open interval 0 to 1, NaN included, falls back to the default.
  if (ratio && *ratio > 0 && *ratio < 1) r = *ratio;
  size_t masked = static_cast<size_t>(std::ceil(static_cast<double>(L) * r));
  if (masked < kAnonymizeMinMasked) masked = kAnonymizeMinMasked;
  if (masked > L) masked = L;
  size_t keep = (L - masked) / 2;
  if (keep == 0) return anonymizeAll(L);
  std::string out;
  out.reserve(L);
  out.append(s.substr(0, keep));
  // Uses L - 2 * keep rather than masked: an odd remainder becomes one more star, and the length
  // stays L.
  out.append(L - 2 * keep, '*');
  out.append(s.substr(L - keep));
  return out;
}

// One character per byte, by remainder: byte 65 gives 65 % 62 = 3, the letter "d".
std::string EncodeToString(std::string_view bytes) {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ1234567890";
  std::string out(bytes.size(), '\0');
  for (size_t i = 0; i < bytes.size(); ++i) out[i] = kLetters[static_cast<unsigned char>(bytes[i]) % 62];
  return out;
}

// n is the number of characters as well as of random bytes, since each byte yields one character.
// out stays empty on any error.
Error RandomHexString(int64_t n, std::string& out) {
  out.clear();
  if (n < 1 || n > 256) return Error("the Length of random bytes exceeds maximum");
  uint8_t buf[256];
  common::rt::Error err;
  size_t got = ReadRandom(buf, static_cast<size_t>(n), err);
  if (err || got < static_cast<size_t>(n)) return Error("cannot get enough length random bytes");
  out = EncodeToString(std::string_view(reinterpret_cast<const char*>(buf), static_cast<size_t>(n)));
  return {};
}

// The result tells whether the task was started, not whether f succeeded. Whatever f throws goes
// to onFault or, without one, to standard error.
bool GoRecover(std::function<void()> f, std::function<void(const std::string&)> onFault) {
  bool ok = common::rt::Go("GoRecover", [f = std::move(f), onFault = std::move(onFault)] {
    try {
      f();
    } catch (...) {
      std::string fault = common::rt::DescribeCurrentException();
      if (onFault) {
        try {
          // An exception from the handler itself is dropped, so it does not leave the task.
          onFault(fault);
        } catch (...) {
        }
      } else {
        fault += '\n';
        (void)!::write(2, fault.data(), fault.size());
      }
    }
  });
  if (!ok) logs::Error("GoRecover: cannot start a task");
  return ok;
}

namespace {

// Dotted decimal: four parts 0..255 without leading zeros.
bool ParseDotted(std::string_view s, uint8_t out[4]) {
  int part = 0;
  size_t i = 0;
  while (part < 4) {
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
    size_t start = i;
    unsigned v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      v = v * 10 + static_cast<unsigned>(s[i] - '0');
      // Checked after each digit, so a long run of digits is refused before v can overflow.
      if (v > 255) return false;
      ++i;
    }
    // A lone "0" passes, while "01" is refused.
    if (i - start > 1 && s[start] == '0') return false;
    out[part++] = static_cast<uint8_t>(v);
    if (part < 4) {
      if (i >= s.size() || s[i] != '.') return false;
      ++i;
    }
  }
  return i == s.size();
}

// An IPv6 text (with an optional trailing dotted IPv4 part) into 16 bytes.
bool ParseIPv6(std::string_view s, uint8_t out[16]) {
  uint8_t ip[16] = {};
  // Byte offset at which "::" stood, or -1 when there was none; the missing zeros are inserted
  // there at the end.
  int ellipsis = -1;
  int n = 0;  // bytes filled
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
    if (s.empty()) {
      std::fill(out, out + 16, 0);
      return true;
    }
  }
  while (n < 16) {
    // A trailing IPv4 part.
    size_t dot = s.find('.');
    size_t colon = s.find(':');
    if (dot != std::string_view::npos && (colon == std::string_view::npos || dot < colon)) {
      // The dotted part needs 4 of the 16 bytes.
      if (n > 12) return false;
      uint8_t v4[4];
      if (!ParseDotted(s, v4)) return false;
      std::copy(v4, v4 + 4, ip + n);
      n += 4;
      s = {};
      break;
    }
    size_t i = 0;
    unsigned v = 0;
    while (i < s.size() && i < 5 && common::rt::HexValue(s[i]) >= 0) v = v * 16 + static_cast<unsigned>(common::rt::HexValue(s[i++]));
    // The scan takes up to five digits so that a group of five is noticed and refused here.
    if (i == 0 || i > 4) return false;
    ip[n++] = static_cast<uint8_t>(v >> 8);
    ip[n++] = static_cast<uint8_t>(v);
    s.remove_prefix(i);
    if (s.empty()) break;
    // Refuses a single colon at the end, as in "1:"; "1::" still has two characters here and goes
    // on.
    if (s[0] != ':' || s.size() == 1) return false;
    s.remove_prefix(1);
    if (s[0] == ':') {
      if (ellipsis >= 0) return false;
      ellipsis = n;
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }
  if (!s.empty()) return false;
  if (n < 16) {
    if (ellipsis < 0) return false;
    int gap = 16 - n;
    for (int j = n - 1; j >= ellipsis; --j) ip[j + gap] = ip[j];
    for (int j = ellipsis + gap - 1; j >= ellipsis; --j) ip[j] = 0;
  } else if (ellipsis >= 0) {
    // All 16 bytes were written out, so "::" would stand for nothing.
    return false;
  }
  std::copy(ip, ip + 16, out);
  return true;
}

bool ParseIPv4Bytes(std::string_view text, uint8_t b[4]) {
  if (ParseDotted(text, b)) return true;
  if (text.find(':') == std::string_view::npos) return false;
  uint8_t ip[16];
  if (!ParseIPv6(text, ip)) return false;
  for (int i = 0; i < 10; ++i)
    if (ip[i] != 0) return false;
  if (ip[10] != 0xff || ip[11] != 0xff) return false;
  std::copy(ip + 12, ip + 16, b);
  return true;
}

}  // namespace

Error IPString2Long(std::string_view text, uint32_t& out) {
  uint8_t b[4];
  out = 0;
  if (!ParseIPv4Bytes(text, b)) return Error("invalid ipv4 format");
  out = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
  return {};
}

Error IPString2LongNet(std::string_view text, uint32_t& out) {
  uint8_t b[4];
  out = 0;
  if (!ParseIPv4Bytes(text, b)) return Error("invalid ipv4 format");
  out = b[0] | (uint32_t{b[1]} << 8) | (uint32_t{b[2]} << 16) | (uint32_t{b[3]} << 24);
  return {};
}

namespace {
std::atomic<int64_t> g_contentLen{kDefaultSlowContentLen};
std::atomic<int64_t> g_payloadLen{kDefaultSlowPayloadLen};
std::atomic<int64_t> g_packetNum{kDefaultSlowPacketNum};
}  // namespace

int64_t SlowAttackContentLen() { return g_contentLen.load(std::memory_order_relaxed); }
int64_t SlowAttackPayloadLen() { return g_payloadLen.load(std::memory_order_relaxed); }
int64_t SlowAttackPacketNum() { return g_packetNum.load(std::memory_order_relaxed); }
common::rt::Duration SlowAttackReadWait() { return common::rt::Seconds(30); }

// Three separate relaxed stores: a reader running meanwhile can see a mix of old and new values.
// Values are stored without a range check.
void SetSlowAttackSettings(int64_t contentLen, int64_t payloadLen, int64_t packetNum) {
  g_contentLen.store(contentLen, std::memory_order_relaxed);
  g_payloadLen.store(payloadLen, std::memory_order_relaxed);
  g_packetNum.store(packetNum, std::memory_order_relaxed);
}

const Error& ErrSlowAttack() {
  static const Error e("SlowAttack Find ");
  return e;
}

// A value that does not parse counts as not large, and so does one exactly equal to the threshold.
bool IsContentLengthLarge(const ziv::core::http::Request& r) {
  int64_t n = 0;
  return common::rt::ParseInt(r.Header.Value("Content-Length"), n) && n > SlowAttackContentLen();
}

void CloseConn(ziv::core::http::Conn* c) {
  if (!c) return;
  c->Close();
}

}  // namespace ziv::core::utils
