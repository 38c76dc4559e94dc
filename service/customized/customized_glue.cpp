/*
 * Turns pushed deletion records into calls that drop what the store holds for the deleted
 * administrator or virtual system. The two registration functions attach the callbacks to a
 * subscription. Each callback then passes its name reader, buffer size and target to one shared
 * loop, which filters the records, copies the names and forwards them. No state is kept between
 * pushes.
 */
#include "service/customized/customized_glue.h"

#include <cstring>
#include <string_view>

#include "common/vsys/vsys.h"
#include "db_access.h"
#include "service/customized/customized.h"
#include "ziv/core/logs/logs.h"

namespace service::customized {

namespace {

constexpr size_t kAdminNameBuf = 254;
constexpr size_t kVsysNameBuf = 34;

using NameReader = int (*)(const db_obj_t*, const char**, uint32_t*);

// Each deletion record's name, copied into a zero-filled buffer of size bytes, goes to deleted.
void forEachDeletedName(const db_sub_event_t* events, uint32_t count, NameReader read, size_t size,
                        void (*deleted)(const char*)) {
  if (!events || !read) return;
  for (uint32_t i = 0; i < count; ++i) {
    // The try sits inside the loop, so an exception from one record is logged and the next record
    // still runs; none travels up into the database library.
    try {
      const db_sub_event_t& rec = events[i];
      if (rec.event != DB_EVENT_DELETE) continue;
      const char* name = nullptr;
      uint32_t len = 0;
      if (read(rec.obj, &name, &len) != 0 || (!name && len)) continue;
      // A name that does not fit its buffer with its terminator, or that holds a NUL, names no row.
      if (len >= size || (len && std::memchr(name, 0, len))) continue;
      // The buffer has the larger of the two sizes, so size must not exceed kAdminNameBuf. An
      // empty name is passed on as an empty string.
      char buf[kAdminNameBuf] = {};
      if (len) std::memcpy(buf, name, len);
      deleted(buf);
    } catch (...) {
      ziv::core::logs::Error("[customized]delete callback failed");
    }
  }
}

int readVrfName(const db_obj_t* obj, const char** name, uint32_t* len) {
  const common::vsys::VrfApi* api = common::vsys::LoadedVrfApi();
  // With the library not loaded, or without getName, -1 makes the loop skip the record.
  return api && api->getName ? api->getName(obj, name, len) : -1;
}

}  // namespace

int sub_delete_admin_event(db_obj_t* sub) { return db_sub_reg_callback(sub, &delete_admin_callback, nullptr); }
int sub_delete_vsys_event(db_obj_t* sub) { return db_sub_reg_callback(sub, &delete_vsys_callback, nullptr); }

void delete_admin_callback(const db_sub_event_t* events, uint32_t count, void*) {
  forEachDeletedName(events, count, &db_get_aaa_lam_user_szUserName, kAdminNameBuf, &DeleteAdminCallback);
}

void delete_vsys_callback(const db_sub_event_t* events, uint32_t count, void*) {
  forEachDeletedName(events, count, &readVrfName, kVsysNameBuf, &DeleteVsysCallback);
}

}  // namespace service::customized
