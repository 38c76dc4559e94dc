#include "common/vsys/vsys_glue.h"

#include <dlfcn.h>

#include <atomic>
#include <cstring>

#include "qodbwrap.h"
#include "tumo_pat.h"

namespace common::vsys {

namespace {

constexpr size_t kNameField = 32;
constexpr const char* kPublic = "public";

// Written while the process initialises, read by any number of look-ups afterwards.
std::atomic<void*> g_handle{nullptr};
VrfApi g_api;

// Copies len bytes of src and a terminator into dst of size bytes; -1 when they do not fit.
int BoundedCopy(char* dst, uint32_t size, const char* src, size_t len) {
  if (len >= size) return -1;
  std::memcpy(dst, src, len);
  dst[len] = '\0';
  return 0;
}

}  // namespace

const VrfApi* vsys_api() { return g_handle.load() ? &g_api : nullptr; }

int vsys_api_load(void* handle, VrfApi* table) {
  table->create = reinterpret_cast<db_create_vrf_obj_fn>(::dlsym(handle, "db_create_vrf_obj"));
  table->getName = reinterpret_cast<db_get_vrf_vrf_name_fn>(::dlsym(handle, "db_get_vrf_vrf_name"));
  table->getId = reinterpret_cast<db_get_vrf_vrf_id_fn>(::dlsym(handle, "db_get_vrf_vrf_id"));
  table->release = reinterpret_cast<db_release_vrf_object_fn>(::dlsym(handle, "db_release_vrf_object"));
  return table->create && table->getName && table->getId && table->release ? 0 : -1;
}

int vsys_lib_init(const char* path) {
  if (g_handle.load()) return 0;
  if (!path) return -1;
  void* h = ::dlopen(path, RTLD_LAZY);
  if (!h) return -1;
  VrfApi table;
  if (vsys_api_load(h, &table) != 0) {
    ::dlclose(h);
    return -1;
  }
  TUMO_PAT_RestoreForDLL(h);
  g_api = table;
  g_handle.store(h);
  return 0;
}

void vsys_lib_release() {
  if (void* h = g_handle.exchange(nullptr)) ::dlclose(h);
  g_api = VrfApi{};
}

int vsys_db_get_vrfname_by_id(uint16_t id, char* buf, uint32_t len) {
  if (!buf || len == 0) return -1;
  const VrfApi* api = vsys_api();
  if (id == 0 || !api) return BoundedCopy(buf, len, kPublic, std::strlen(kPublic));
  db_obj_t* obj = nullptr;
  if (api->create(3, 0, &obj, nullptr) != 0) return -1;
  // Key description: the word 0x00010008 (an 8-byte key) and twelve zero bytes; the key: a zero word
  // and the id as a 32-bit word.
  unsigned char keydesc[16] = {0x08, 0x00, 0x01, 0x00};
  uint32_t key[2] = {0, id};
  int ret = db_read_obj(obj, keydesc, key);
  if (ret == 0) {
    const char* name = nullptr;
    uint32_t nameLen = 0;
    ret = api->getName(obj, &name, &nameLen);
    if (ret == 0) ret = BoundedCopy(buf, len, name, nameLen);
  }
  api->release(obj);
  return ret;
}

int vsys_db_get_vrfid_by_name(const char* name, uint16_t* id) {
  if (!name || !id) return -1;
  const VrfApi* api = vsys_api();
  if (std::strcmp(name, kPublic) == 0 || !api) {
    *id = 0;
    return 0;
  }
  // Filter: a zero word, then the name in a 32-byte field with its terminator.
  unsigned char filter[4 + kNameField] = {0};
  if (BoundedCopy(reinterpret_cast<char*>(filter + 4), kNameField, name, std::strlen(name)) != 0) return -1;
  db_obj_t* obj = nullptr;
  if (api->create(5, 0, &obj, nullptr) != 0) return -1;
  const uint32_t desc = 0x01090024;
  db_iter_t* iter = nullptr;
  int ret = db_create_root_iter(obj, &desc, filter, &iter);
  if (ret == 0) ret = db_root_iterator_next(iter);
  if (ret == 0) {
    uint32_t vrfId = 0;
    ret = api->getId(obj, &vrfId);
    if (ret == 0) *id = static_cast<uint16_t>(vrfId & 0xFFFF);
  }
  api->release(obj);
  return ret;
}

int vsys_is_existent_by_name(const char* name) {
  if (!vsys_api() || !name) return -1;
  uint16_t id = 0;
  return vsys_db_get_vrfid_by_name(name, &id) == 0 ? 0 : -1;
}

}  // namespace common::vsys
