// ztplink <code> <plaintext>: prints the "ztp" value of a deployment link whose plaintext the
// stand-in decipher library gives back with that code.
#include <openssl/rand.h>

#include <cstdio>
#include <string>

#include "scheme.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: ztplink <code> <plaintext>\n");
    return 2;
  }
  unsigned char salt[16];
  if (RAND_bytes(salt, sizeof salt) != 1) return 1;
  const std::string sealed = velmora::Seal(argv[1], std::string(reinterpret_cast<char*>(salt), sizeof salt), argv[2]);
  if (sealed.empty()) return 1;
  std::printf("%s\n", velmora::Base64UrlEncode(sealed).c_str());
  return 0;
}
