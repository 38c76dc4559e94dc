#pragma once
// Native glue of the virtual-system look-ups over the forwarding-table library, which is opened by
// file name: 0 for success and -1 for a refused call unless said otherwise.
#include <cstdint>

#include "db_fwd.h"

namespace common::vsys {

// The four calls of the library, looked up by name.
struct VrfApi {
  db_create_vrf_obj_fn create = nullptr;
  db_get_vrf_vrf_name_fn getName = nullptr;
  db_get_vrf_vrf_id_fn getId = nullptr;
  db_release_vrf_object_fn release = nullptr;
};

// Opens the library (once; 0 when it is open already), checks that it has the four calls and tells the
// hot-patch platform about it. A library lacking a call is closed again: -1.
int vsys_lib_init(const char* path);
// Looks the four calls up; -1 when one is missing.
int vsys_api_load(void* handle, VrfApi* table);
// Closes the library and forgets it.
void vsys_lib_release();
// The function table while the library is open, else nullptr.
const VrfApi* vsys_api();

// The name of the id into buf (len bytes with its terminator): "public" for id 0 and without the
// library; a database code or -1 otherwise (also for a name that does not fit).
int vsys_db_get_vrfname_by_id(uint16_t id, char* buf, uint32_t len);
// The id of the name: 0 for "public" and without the library; a name of 32 bytes or more is -1; a
// database code (110012: no such virtual system).
int vsys_db_get_vrfid_by_name(const char* name, uint16_t* id);
// 0 when a virtual system of the name exists; -1 otherwise and without the library.
int vsys_is_existent_by_name(const char* name);

}  // namespace common::vsys
