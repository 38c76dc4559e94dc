#include "service/staticfile/flash.h"

#include <dlfcn.h>

#include <atomic>
#include <mutex>

#include "talex.h"
#include "tolvvekt_base.h"

namespace service::staticfile {

namespace {

std::mutex g_mu;
void* g_handle = nullptr;
std::atomic<detail::FlashReadFunc> g_read{nullptr};

// One area into buf; a failed call, an empty area or a count beyond the room is a failed read.
bool readArea(detail::FlashReadFunc read, const char* area, void* buf, uint32_t& len) {
  len = kOemBufSize;
  return read(area, buf, &len) == 0 && len > 0 && len <= kOemBufSize;
}

}  // namespace

int init_tolv_flash_handle() {
  std::lock_guard<std::mutex> lk(g_mu);
  if (g_handle) return -1;
  void* h = ::dlopen(kFlashLibrary, RTLD_LAZY | RTLD_GLOBAL);
  if (!h) return -1;
  void* f = ::dlsym(h, kFlashReadFunc);
  g_handle = h;
  if (!f) {
    g_read.store(nullptr);
    ::dlclose(g_handle);
    g_handle = nullptr;
    return -1;
  }
  g_read.store(reinterpret_cast<detail::FlashReadFunc>(f));
  return 0;
}

int uninit_tolv_flash_handle() {
  std::lock_guard<std::mutex> lk(g_mu);
  g_read.store(nullptr);
  if (!g_handle) return 0;
  int rc = ::dlclose(g_handle);
  g_handle = nullptr;
  return rc;
}

int get_oem_file_from_flash(const char* path) {
  detail::FlashReadFunc read = g_read.load();
  if (!read || !path) return 1;
  void* buf = tolv_malloc_f(kOemBufSize, __FILE__, __LINE__);
  if (!buf) return 4;
  uint32_t len = 0;
  // The backup area is read with the whole room again, whatever the first read left in len.
  if (!readArea(read, "oem", buf, len) && !readArea(read, "oem_bak", buf, len)) {
    tolv_free_f(buf, __FILE__, __LINE__);
    return 2;
  }
  int rc = write_oem_data2file(path, buf, len);
  tolv_free_f(buf, __FILE__, __LINE__);
  if (rc != 0) {
    (void)QEB_VFS_DeleteFile(path);
    return 3;
  }
  return 0;
}

int write_oem_data2file(const char* path, const void* buf, uint32_t len) {
  if (!path || !buf) return -1;
  void* f = QEB_VFS_FOpen(path, "wb");
  if (!f) return -1;
  size_t n = QEB_VFS_FWrite(buf, len, 1, f);
  // Buffered bytes may fail only when the file is closed.
  int closed = QEB_VFS_FClose(f);
  return n == len && closed == 0 ? 0 : -1;
}

namespace detail {
void SetFlashReadFunc(FlashReadFunc f) { g_read.store(f); }
}  // namespace detail

}  // namespace service::staticfile
