#pragma once
// Conversions of addresses and native byte strings, the JSON text of a string, URL query parsing,
// the placeholder extraction, the clearing of password buffers, the RPC gateway's switches and a few
// list helpers.
#include <array>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/rt/error.h"

namespace common::tolvutils {

using Error = common::rt::Error;

// Exactly 4 bytes b0..b3 give b0 + b1*2^8 + b2*2^16 + b3*2^24; any other length "invalid ipv4".
Error Ipv4ToUint32(std::span<const uint8_t> b, uint32_t& out);
// The IPv4-mapped form of n: ten zero bytes, two 255 bytes, then n's bytes from the most significant.
std::array<uint8_t, 16> Uint32ToIpv4(uint32_t n);
// Exactly count bytes (zero bytes included); an absent pointer or a count of 0 gives "".
std::string Uint8PtrToStr(const uint8_t* p, uint32_t count);
// The standard text of a 16-byte address (dotted decimal for an IPv4-mapped address).
std::string Uint82IPIpv6Str(std::span<const uint8_t, 16> b);

// The text as one JSON string (no HTML escaping) followed by a line feed.
Error XmlJsonEncode(std::string_view text, std::string& out);
// The first value of each key of the URL's query; the URL's parse error otherwise.
Error ParseQuery(std::string_view url, std::map<std::string, std::string>& out);
// The leftmost "<placeholder>...</placeholder>" of one line (the last closing tag of that line):
// whole match, inner text and true; two empty texts and false without a match.
bool UnWrapperPlaceholder(std::string_view text, std::string& whole, std::string& inner);

// Overwrites every byte of the buffer with 0 in place (a store the compiler keeps).
void ClearStringMemory(std::string& s);
void ClearStringMemory(char* p, size_t n);

// "true", or a signed decimal integer whose lowest byte is not 0.
bool StringToBool(std::string_view s);
bool IfStringArrayContainsOneStr(std::string_view s, const std::vector<std::string>& list);
bool IsStrArrayContains(const std::vector<std::string>& list, std::string_view s);
bool IsIntArrayContains(const std::vector<int64_t>& list, int64_t v);
// True exactly when the path's status can be read.
bool IsFileExit(const std::string& path);
// The text without blanks, tabs, line feeds, carriage returns and form feeds.
std::string CompressStr(std::string_view s);

// The RPC gateway's switches (both on until its service sets them from its configuration).
void SetCheckPermissionByTask(bool on);
bool CheckPermissionByTask();
void SetCheckVsysEnable(bool on);
bool CheckVsysEnable();

// A decoded query for logs: the value of its first secret member ("Token", "pkiPwd", any name holding
// "pwd" or "password", in any letter case) replaced by "******", together with everything after it (a
// decoded value may hold an "&" of its own, so the secret's end cannot be told).
std::string MaskQuerySecrets(std::string_view query);

}  // namespace common::tolvutils
