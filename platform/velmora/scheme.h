#pragma once
// The stand-in's link scheme (see velmora.h), shared by the library and build/bin/ztplink.
#include <cstdint>
#include <string>
#include <string_view>

namespace velmora {

std::string Base64UrlEncode(std::string_view bytes);
// false for a character outside the alphabet, padding, or a length of 1 modulo 4.
bool Base64UrlDecode(std::string_view text, std::string& out);

// salt || ciphertext || tag for the plaintext (salt: 16 bytes).
std::string Seal(std::string_view code, std::string_view salt, std::string_view plaintext);
// 0 and the plaintext, 1 too short, 2 tag mismatch.
int Open(std::string_view code, std::string_view sealed, std::string& plaintext);

// The first value of the query parameter of the URL, as written (no decoding); false when absent.
bool QueryValue(std::string_view url, std::string_view name, std::string& value);

}  // namespace velmora
