/*
 * Gives typed access to three configuration tables on top of the generic object calls. A caller
 * creates an object, reads its fields and hands it to the matching release call. Each getter first
 * compares the object's table name with its own, so an object of another table is refused before a
 * field is looked up.
 */
#include "db_access.h"

#include <string.h>

int db_create_aaa_navigator_firstlogin_data_obj(uint32_t mode, uint32_t flags, db_obj_t **obj, void *reserved) {
  if (reserved) return DB_ERR_REFUSED;
  return db_create_obj(DB_TABLE_AAA_NAVIGATOR_FIRSTLOGIN, mode, flags, obj);
}

int db_get_aaa_navigator_firstlogin_data_first_login(const db_obj_t *obj, uint8_t *first_login) {
  if (!obj || !first_login || strcmp(db_obj_table(obj), DB_TABLE_AAA_NAVIGATOR_FIRSTLOGIN) != 0) return DB_ERR_REFUSED;
  uint64_t v = 0;
  int rc = db_get_field_uint(obj, "first_login", 255, &v);
  /* The output is written only on success; the limit of 255 passed above makes the narrowing
     lossless. */
  if (rc == DB_OK) *first_login = (uint8_t)v;
  return rc;
}

void db_release_aaa_navigator_firstlogin_data_object(db_obj_t *obj) { db_release_obj(obj); }

int db_create_aaa_lam_user_obj(uint32_t mode, uint32_t flags, db_obj_t **obj, void *reserved) {
  if (reserved) return DB_ERR_REFUSED;
  return db_create_obj(DB_TABLE_AAA_LAM_USER, mode, flags, obj);
}

int db_get_aaa_lam_user_szUserName(const db_obj_t *obj, const char **name, uint32_t *len) {
  if (!obj || strcmp(db_obj_table(obj), DB_TABLE_AAA_LAM_USER) != 0) return DB_ERR_REFUSED;
  /* Unlike the numeric getters, this one leaves the checking of name and len to the call below. */
  return db_get_field_text(obj, "szUserName", name, len);
}

void db_release_aaa_lam_user_object(db_obj_t *obj) { db_release_obj(obj); }

int db_create_aaa_global_data_obj(uint32_t mode, uint32_t flags, db_obj_t **obj, void *reserved) {
  if (reserved) return DB_ERR_REFUSED;
  return db_create_obj(DB_TABLE_AAA_GLOBAL_DATA, mode, flags, obj);
}

/* Shared by the three policy getters: the field is looked up in a child node of the object, not in
   the object itself. */
static int policy_field(const db_obj_t *obj, const char *field, uint8_t *v) {
  if (!obj || !v || strcmp(db_obj_table(obj), DB_TABLE_AAA_GLOBAL_DATA) != 0) return DB_ERR_REFUSED;
  uint64_t x = 0;
  int rc = db_get_child_field_uint(obj, DB_NODE_ADMIN_PWD_POLICY, field, 255, &x);
  if (rc == DB_OK) *v = (uint8_t)x;
  return rc;
}

int db_get_aaa_global_data_g_stAdminUserPwdPolicy_ucPwdMinLen(const db_obj_t *obj, uint8_t *v) {
  return policy_field(obj, "ucPwdMinLen", v);
}
int db_get_aaa_global_data_g_stAdminUserPwdPolicy_pwdComplexityCheck(const db_obj_t *obj, uint8_t *v) {
  return policy_field(obj, "pwdComplexityCheck", v);
}
int db_get_aaa_global_data_g_stAdminUserPwdPolicy_nameSimilarCheck(const db_obj_t *obj, uint8_t *v) {
  return policy_field(obj, "nameSimilarCheck", v);
}

void db_release_aaa_global_data_object(db_obj_t *obj) { db_release_obj(obj); }
