#pragma once
// Small process-wide helpers of the web framework: masking, random texts, the recovering task
// starter, IPv4 text conversions and the slow-attack settings.
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/rt/duration.h"
#include "common/rt/error.h"

namespace ziv::core::http {
struct Request;
class Conn;
}  // namespace ziv::core::http

namespace ziv::core::utils {

using Error = common::rt::Error;

// ---- masking ----
inline constexpr size_t kAnonymizeMinMasked = 24;
inline constexpr double kAnonymizeRatio = 0.8;
// Masks identifiers, session ids and tokens for logs: same length, at least 24 bytes (and the ratio
// of the length, 0.8 unless a ratio strictly between 0 and 1 is given) as "*" in the middle.
std::string Anonymize(std::string_view s, std::optional<double> ratio = std::nullopt);
std::string anonymizeAll(size_t n);

// ---- random texts ----
// n letters and digits (1 <= n <= 256) from the random byte source.
Error RandomHexString(int64_t n, std::string& out);
// Each byte b becomes the letter at position b % 62 of "a..zA..Z1234567890".
std::string EncodeToString(std::string_view bytes);

// ---- the recovering task starter ----
// Runs f on a task of its own; a fault (escaping exception) is passed to onFault, or written to
// standard error followed by a line feed when there is no handler. The caller does not wait.
[[nodiscard]] bool GoRecover(std::function<void()> f, std::function<void(const std::string& fault)> onFault = nullptr);

// ---- IPv4 texts ----
// Dotted decimal (no leading zeros) or an IPv4-mapped IPv6 text; else "invalid ipv4 format".
// IPString2Long: first part most significant; IPString2LongNet: first part least significant.
Error IPString2Long(std::string_view text, uint32_t& out);
Error IPString2LongNet(std::string_view text, uint32_t& out);

// ---- slow-attack settings ----
inline constexpr int64_t kDefaultSlowContentLen = 10000;
inline constexpr int64_t kDefaultSlowPayloadLen = 50;
inline constexpr int64_t kDefaultSlowPacketNum = 10;
int64_t SlowAttackContentLen();   // a Content-Length above this is a large body
int64_t SlowAttackPayloadLen();   // a read of fewer bytes is a small read
int64_t SlowAttackPacketNum();    // this many consecutive small reads are a slow attack
// How long the slow-read guard waits for more of a body before it closes the connection.
common::rt::Duration SlowAttackReadWait();
// Sets all three (the master's slow-attack command and reconciliation answer); no range check.
void SetSlowAttackSettings(int64_t contentLen, int64_t payloadLen, int64_t packetNum);
// The slow-attack error ("SlowAttack Find "), recognised by identity.
const Error& ErrSlowAttack();
// True when the request's "Content-Length" is a signed decimal number above the threshold.
bool IsContentLengthLarge(const ziv::core::http::Request& r);
// Takes the connection over from the HTTP layer and closes it; an absent connection is left alone.
void CloseConn(ziv::core::http::Conn* c);

}  // namespace ziv::core::utils
