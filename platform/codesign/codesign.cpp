// Code-signature verification: the trailer, then the payload streamed through the digest.
#include "codesign.h"

#include <fcntl.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

namespace {

// A signed file is payload, signature, signature length in 4 bytes, then these 8 characters. The
// array also holds a closing zero, which is not in the file.
constexpr char kMagic[] = "CODESIG1";
// 4 length bytes plus 8 magic bytes.
constexpr size_t kTrailer = 12;
constexpr uint32_t kMaxSignature = 1024;

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Fills the whole buffer or fails. pread may return fewer bytes than asked, so the loop goes on
// from what it has; an interrupted call is repeated, and end of file counts as failure.
bool ReadAt(int fd, void* buf, size_t n, off_t at) {
  size_t got = 0;
  while (got < n) {
    ssize_t k = ::pread(fd, static_cast<char*>(buf) + got, n - got, at + static_cast<off_t>(got));
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    got += static_cast<size_t>(k);
  }
  return true;
}

// Returns a key the caller must free, or null. Only an elliptic-curve key on prime256v1 is
// accepted; any other is freed here.
EVP_PKEY* LoadKey(const char* path) {
  FILE* f = std::fopen(path, "r");
  if (!f) return nullptr;
  EVP_PKEY* k = PEM_read_PUBKEY(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (!k) return nullptr;
  char group[64] = {0};
  size_t len = 0;
  if (EVP_PKEY_get_base_id(k) != EVP_PKEY_EC ||
      !EVP_PKEY_get_utf8_string_param(k, "group", group, sizeof group, &len) || std::strcmp(group, "prime256v1") != 0) {
    EVP_PKEY_free(k);
    return nullptr;
  }
  return k;
}

}  // namespace

extern "C" int CODESIGN_VerifyFile(const char* path, const char* pubkeyPemPath) {
  if (!path) return CODESIGN_UNREADABLE;
  Fd f{::open(path, O_RDONLY | O_CLOEXEC)};
  struct stat st;
  if (f.fd < 0 || ::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) return CODESIGN_UNREADABLE;
  if (!pubkeyPemPath) return CODESIGN_BAD_KEY;
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(LoadKey(pubkeyPemPath), EVP_PKEY_free);
  if (!key) return CODESIGN_BAD_KEY;
  const auto size = static_cast<uint64_t>(st.st_size);
  if (size < kTrailer) return CODESIGN_UNSIGNED;
  unsigned char trailer[kTrailer];
  if (!ReadAt(f.fd, trailer, kTrailer, static_cast<off_t>(size - kTrailer))) return CODESIGN_UNREADABLE;
  if (std::memcmp(trailer + 4, kMagic, 8) != 0) return CODESIGN_UNSIGNED;
  // Least significant byte first: 71, 0, 0, 0 gives 71. Each byte is widened before shifting so
  // that the top one cannot reach a sign bit.
  const uint32_t sigLen = uint32_t(trailer[0]) | uint32_t(trailer[1]) << 8 | uint32_t(trailer[2]) << 16 |
                          uint32_t(trailer[3]) << 24;
  // Keeps the subtraction below from wrapping and limits the signature buffer. A file of 1083
  // bytes with a signature of 71 leaves a payload of 1000.
  if (sigLen == 0 || sigLen > kMaxSignature || sigLen > size - kTrailer) return CODESIGN_UNSIGNED;
  const uint64_t payload = size - kTrailer - sigLen;
  std::string sig(sigLen, '\0');
  if (!ReadAt(f.fd, sig.data(), sigLen, static_cast<off_t>(payload))) return CODESIGN_UNREADABLE;
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) return CODESIGN_BAD_KEY;
  std::unique_ptr<char[]> buf(new char[65536]);
  // Reads at most 64 KiB at a time, so memory use does not grow with the file: 150000 bytes go as
  // 65536, 65536 and 18928. An empty payload skips the loop.
  for (uint64_t at = 0; at < payload;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(65536, payload - at));
    if (!ReadAt(f.fd, buf.get(), n, static_cast<off_t>(at))) return CODESIGN_UNREADABLE;
    if (EVP_DigestVerifyUpdate(ctx.get(), buf.get(), n) != 1) return CODESIGN_BAD_SIGNATURE;
    at += n;
  }
  const int r = EVP_DigestVerifyFinal(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size());
  // Only 1 means a match; 0 and negative error results both count as a bad signature.
  return r == 1 ? CODESIGN_OK : CODESIGN_BAD_SIGNATURE;
}
