/* The forwarding-table library without db_get_vrf_vrf_id. */
#include "db_fwd.h"

/* The caller's reserved pointer is ignored: only mode, flags and the output slot reach
   db_create_obj, with the table fixed here. */
int db_create_vrf_obj(uint32_t mode, uint32_t flags, db_obj_t **obj, void *reserved) {
  return db_create_obj(DB_TABLE_VRF, mode, flags, obj);
}

int db_get_vrf_vrf_name(const db_obj_t *obj, const char **name, uint32_t *len) {
  return db_get_field_text(obj, "vrf_name", name, len);
}

void db_release_vrf_object(db_obj_t *obj) { db_release_obj(obj); }
