// Deployment-link decipher library (see velmora.h). Built twice: libvelmora.so, and (VELMORA_NOPOST)
// a variant without ZTP_UrlPostProc for tests of an incomplete library.
#include "velmora.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "scheme.h"

namespace {

// Held for the whole of both entry points, so it guards the two fields below and keeps trace lines
// in the order of the calls.
std::mutex g_mu;
char* g_held = nullptr;  // the plaintext handed out, until the post-processing
size_t g_heldLen = 0;

// The caller must hold g_mu. The wipe has to come before the free, while the memory is still
// owned.
void Release() {
  if (!g_held) return;
  OPENSSL_cleanse(g_held, g_heldLen);
  std::free(g_held);
  g_held = nullptr;
  g_heldLen = 0;
}

std::string JsonString(std::string_view s) {
  std::string out = "\"";
  // Unsigned, so that bytes from 0x80 up don't compare as negative and get escaped as control
  // characters; they pass unchanged.
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char b[8];
      std::snprintf(b, sizeof b, "\\u%04x", c);
      out += b;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

void Trace(const std::string& line) {
  const char* path = std::getenv("VELMORA_TRACE");
  if (!path || !*path) return;
  int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::string l = line + "\n";
  (void)!::write(fd, l.data(), l.size());
  ::close(fd);
}

}  // namespace

extern "C" {

int ZTP_UrlOpenDecipher(ZTP_URL_DECIPHER_REQ_S* req, ZTP_URL_DECIPHER_RES_S* res) {
  if (!req || !res) return -1;
  std::lock_guard<std::mutex> lk(g_mu);
  // Each call ends the life of the previous plaintext, so a pointer from an earlier result must
  // not be used afterwards.
  Release();
  res->pcURLPlaint = nullptr;
  const std::string_view url(req->pcURLInfo ? req->pcURLInfo : "", req->pcURLInfo ? req->pcURLInfolength : 0);
  const std::string_view code(req->password ? req->password : "", req->password ? req->passwordLength : 0);
  // Stays 1 for a missing parameter, bad Base64, data that is too short or a plaintext with a zero
  // byte, which would cut the C string handed out.
  uint32_t err = 1;
  std::string value, sealed, plain;
  if (velmora::QueryValue(url, "ztp", value) && velmora::Base64UrlDecode(value, sealed)) {
    const int r = velmora::Open(code, sealed, plain);
    if (r == 2) err = 2;
    if (r == 0 && plain.find('\0') == std::string::npos) err = 0;
  }
  if (err == 0) {
    g_held = static_cast<char*>(std::malloc(plain.size() + 1));
    if (g_held) {
      std::memcpy(g_held, plain.c_str(), plain.size() + 1);
      g_heldLen = plain.size() + 1;
      res->pcURLPlaint = g_held;
    } else {
      err = 1;
    }
  }
  OPENSSL_cleanse(plain.data(), plain.size());
  res->ulErrMessage = err;
  unsigned char server[4];
  // Taken in memory order, so the bytes c0 a8 00 01 print as c0a80001 on any host, while the
  // client address prints as a number.
  std::memcpy(server, &req->ulServerIpAddr, 4);
  char hex[64];
  std::snprintf(hex, sizeof hex, "\"client\":\"%08x\",\"server\":\"%02x%02x%02x%02x\"", req->ulClientIpAddr, server[0],
                server[1], server[2], server[3]);
  Trace("{\"op\":\"decipher\",\"url\":" + JsonString(url) + ",\"urlLen\":" + std::to_string(req->pcURLInfolength) +
        ",\"codeLen\":" + std::to_string(req->passwordLength) + "," + hex + ",\"err\":" + std::to_string(err) + "}");
  // Says only that the arguments were usable; the outcome is in ulErrMessage.
  return 0;
}

#ifndef VELMORA_NOPOST
void ZTP_UrlPostProc(void) {
  std::lock_guard<std::mutex> lk(g_mu);
  // Read before Release clears the pointer; a second call in a row traces false.
  const bool held = g_held != nullptr;
  Release();
  Trace(std::string("{\"op\":\"postproc\",\"held\":") + (held ? "true" : "false") + "}");
}
#endif
}
