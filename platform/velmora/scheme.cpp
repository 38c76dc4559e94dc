/*
 * Seals a plaintext under a code, opens it again, and provides the URL-safe Base64 and the query
 * lookup that carry it in a link. Both directions derive the same 64 key bytes from code and salt:
 * the first half drives an XOR keystream, the second the HMAC over salt and ciphertext. A reader
 * takes the query value, decodes it and then opens it. No state is kept between calls.
 */
#include "scheme.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <cstring>

namespace velmora {

namespace {

constexpr size_t kSalt = 16, kTag = 32;
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Wiped by the destructor, so derived keys don't stay on the stack whichever way a function
// returns.
struct Keys {
  unsigned char k[64];
  ~Keys() { OPENSSL_cleanse(k, sizeof k); }
};

bool Derive(std::string_view code, std::string_view salt, Keys& keys) {
  return PKCS5_PBKDF2_HMAC(code.data(), static_cast<int>(code.size()), reinterpret_cast<const unsigned char*>(salt.data()),
                           static_cast<int>(salt.size()), 1000, EVP_sha256(), sizeof keys.k, keys.k) == 1;
}

void Tag(const Keys& keys, std::string_view salt, std::string_view ct, unsigned char* out) {
  std::string data(salt);
  data.append(ct);
  unsigned int n = 0;
  HMAC(EVP_sha256(), keys.k + 32, 32, reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &n);
}

// Works in place and is its own inverse, so Seal and Open share it. Keystream block i is the
// SHA-256 of the first key half followed by i in big-endian form: text byte 40 is XORed with byte
// 8 of block 1.
void Xor(const Keys& keys, std::string& text) {
  unsigned char block[SHA256_DIGEST_LENGTH], in[36];
  std::memcpy(in, keys.k, 32);
  for (size_t off = 0, i = 0; off < text.size(); off += sizeof block, ++i) {
    in[32] = static_cast<unsigned char>(i >> 24);
    in[33] = static_cast<unsigned char>(i >> 16);
    in[34] = static_cast<unsigned char>(i >> 8);
    in[35] = static_cast<unsigned char>(i);
    SHA256(in, sizeof in, block);
    for (size_t j = 0; j < sizeof block && off + j < text.size(); ++j) text[off + j] ^= static_cast<char>(block[j]);
  }
  OPENSSL_cleanse(in, sizeof in);
  OPENSSL_cleanse(block, sizeof block);
}

}  // namespace

std::string Base64UrlEncode(std::string_view b) {
  std::string out;
  size_t i = 0;
  for (; i + 3 <= b.size(); i += 3) {
    uint32_t v = uint32_t(uint8_t(b[i])) << 16 | uint32_t(uint8_t(b[i + 1])) << 8 | uint8_t(b[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  // Leftover bytes are written without padding: the single byte "f" (0x66) becomes "Zg".
  if (b.size() - i == 1) {
    uint32_t v = uint32_t(uint8_t(b[i])) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (b.size() - i == 2) {
    uint32_t v = uint32_t(uint8_t(b[i])) << 16 | uint32_t(uint8_t(b[i + 1])) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

bool Base64UrlDecode(std::string_view t, std::string& out) {
  out.clear();
  // A single leftover character carries 6 bits, too few for a byte.
  if (t.size() % 4 == 1) return false;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : t) {
    // strchr would also find the terminator of the alphabet, so a zero byte is ruled out first.
    const char* p = c ? std::strchr(kAlphabet, c) : nullptr;
    if (!p) return false;
    acc = acc << 6 | static_cast<uint32_t>(p - kAlphabet);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return true;
}

// Code and salt alone fix the keystream, so each call needs a fresh salt. Open splits by fixed
// sizes, so the salt must have exactly kSalt bytes. An empty result means the key derivation
// failed.
std::string Seal(std::string_view code, std::string_view salt, std::string_view plaintext) {
  Keys keys;
  if (!Derive(code, salt, keys)) return "";
  std::string ct(plaintext);
  Xor(keys, ct);
  unsigned char tag[kTag];
  Tag(keys, salt, ct, tag);
  return std::string(salt) + ct + std::string(reinterpret_cast<char*>(tag), kTag);
}

int Open(std::string_view code, std::string_view sealed, std::string& plaintext) {
  // The least accepted is 16 + 1 + 32 = 49 bytes, which also keeps the subtraction below from
  // wrapping.
  if (sealed.size() < kSalt + 1 + kTag) return 1;
  const std::string_view salt = sealed.substr(0, kSalt);
  const std::string_view ct = sealed.substr(kSalt, sealed.size() - kSalt - kTag);
  Keys keys;
  if (!Derive(code, salt, keys)) return 2;
  unsigned char tag[kTag];
  Tag(keys, salt, ct, tag);
  // Compared in constant time and before decryption, so plaintext is left untouched on a mismatch.
  if (CRYPTO_memcmp(tag, sealed.data() + sealed.size() - kTag, kTag) != 0) return 2;
  plaintext.assign(ct);
  Xor(keys, plaintext);
  return 0;
}

bool QueryValue(std::string_view url, std::string_view name, std::string& value) {
  const size_t q = url.find('?');
  if (q == std::string_view::npos) return false;
  std::string_view query = url.substr(q + 1);
  // The fragment is cut off first, or it would end up in the last value: "?ztp=AB#x" gives "AB".
  if (size_t hash = query.find('#'); hash != std::string_view::npos) query = query.substr(0, hash);
  while (!query.empty()) {
    const size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    const size_t eq = pair.find('=');
    // Without a '=' the whole pair is the name, so "?ztp" is found with an empty value.
    if (pair.substr(0, eq) == name) {
      value.assign(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
      return true;
    }
    if (amp == std::string_view::npos) break;
    query = query.substr(amp + 1);
  }
  return false;
}

}  // namespace velmora
