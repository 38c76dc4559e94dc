/*
 * Loads a library by name, looks up its two functions and forwards calls to them. One mutex guards
 * the handle and both pointers, which are set and cleared together, so a non-null handle means
 * both are usable. Decoding and freeing copy their pointer under the lock but call it after
 * release, so calls may overlap and ztp_lib_uninit must wait until they have returned.
 */
#include "service/auth/processreq/ztp.h"

#include <dlfcn.h>

#include <mutex>

namespace {

struct ZtpLib {
  void* handle = nullptr;
  ZTP_UrlOpenDecipher_fn decipher = nullptr;
  ZTP_UrlPostProc_fn postProc = nullptr;
};

std::mutex g_mu;
ZtpLib g_ztp_lib;

}  // namespace

extern "C" {

int ztp_lib_init(const char* name) {
  std::lock_guard<std::mutex> lk(g_mu);
  // Once loaded, init answers 0 before looking at the name, even a null or different one.
  if (g_ztp_lib.handle) return 0;
  if (!name || !*name) return -1;
  void* h = ::dlopen(name, RTLD_LAZY);
  if (!h) return -1;
  auto decipher = reinterpret_cast<ZTP_UrlOpenDecipher_fn>(::dlsym(h, "ZTP_UrlOpenDecipher"));
  auto post = decipher ? reinterpret_cast<ZTP_UrlPostProc_fn>(::dlsym(h, "ZTP_UrlPostProc")) : nullptr;
  if (!decipher || !post) {
    ::dlclose(h);
    return -1;
  }
  g_ztp_lib = ZtpLib{h, decipher, post};
  return 0;
}

int ztp_decode(ZTP_URL_DECIPHER_REQ_S* req, ZTP_URL_DECIPHER_RES_S* res) {
  ZTP_UrlOpenDecipher_fn f;
  {
    std::lock_guard<std::mutex> lk(g_mu);
    f = g_ztp_lib.handle ? g_ztp_lib.decipher : nullptr;
  }
  return f ? f(req, res) : -1;
}

int ztp_free(void) {
  ZTP_UrlPostProc_fn f;
  {
    std::lock_guard<std::mutex> lk(g_mu);
    f = g_ztp_lib.handle ? g_ztp_lib.postProc : nullptr;
  }
  if (!f) return -1;
  f();
  return 0;
}

int ztp_lib_uninit(void) {
  std::lock_guard<std::mutex> lk(g_mu);
  if (g_ztp_lib.handle) ::dlclose(g_ztp_lib.handle);
  g_ztp_lib = ZtpLib{};
  return 0;
}
}
