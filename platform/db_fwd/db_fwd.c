/*
 * Creates, reads and releases objects of the VRF table, refusing in both getters an object that is
 * null or belongs to another table.
 */
#include "db_fwd.h"

#include <string.h>

static int is_vrf(const db_obj_t *obj) { return obj && strcmp(db_obj_table(obj), DB_TABLE_VRF) == 0; }

int db_create_vrf_obj(uint32_t mode, uint32_t flags, db_obj_t **obj, void *reserved) {
  if (reserved) return DB_ERR_REFUSED;
  return db_create_obj(DB_TABLE_VRF, mode, flags, obj);
}

int db_get_vrf_vrf_name(const db_obj_t *obj, const char **name, uint32_t *len) {
  if (!is_vrf(obj)) return DB_ERR_REFUSED;
  return db_get_field_text(obj, "vrf_name", name, len);
}

int db_get_vrf_vrf_id(const db_obj_t *obj, uint32_t *vrf_id) {
  if (!is_vrf(obj) || !vrf_id) return DB_ERR_REFUSED;
  uint64_t v = 0;
  /* The 32-bit limit makes the cast below lossless; on failure *vrf_id keeps its old value. */
  int rc = db_get_field_uint(obj, "vrf_id", UINT32_MAX, &v);
  if (rc == DB_OK) *vrf_id = (uint32_t)v;
  return rc;
}

void db_release_vrf_object(db_obj_t *obj) { db_release_obj(obj); }
