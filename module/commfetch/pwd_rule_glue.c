/*
 * Reads one row of the global AAA data, keyed by virtual system, and copies three fields of its
 * password policy node.
 */
#include "module/commfetch/pwd_rule_glue.h"

#include <string.h>

#include "db_access.h"

int cfg_get_user_pwd_rule(uint32_t vsys, uint8_t *minLen, uint8_t *complexCheck, uint8_t *similarCheck) {
  db_obj_t *obj = NULL;
  /* From here on the object belongs to this function, and each later return releases it first. */
  if (db_create_aaa_global_data_obj(3, 0, &obj, NULL) != DB_OK || !obj) return -1;
  uint8_t keydesc[16];
  memset(keydesc, 0, sizeof keydesc);
  /* Written byte by byte with the lowest first, giving 04 00 01 00 whatever the byte order of the
     machine. The key below is built alike, so id 5 becomes 05 00 00 00. */
  const uint32_t desc = 0x00010004u;
  keydesc[0] = (uint8_t)desc;
  keydesc[1] = (uint8_t)(desc >> 8);
  keydesc[2] = (uint8_t)(desc >> 16);
  keydesc[3] = (uint8_t)(desc >> 24);
  uint8_t key[4] = {(uint8_t)vsys, (uint8_t)(vsys >> 8), (uint8_t)(vsys >> 16), (uint8_t)(vsys >> 24)};
  int rc = db_read_obj(obj, keydesc, key);
  if (rc == DB_ERR_GLOBAL_NO_RECORD) {
    db_release_aaa_global_data_object(obj);
    return -1;
  }
  /* Any other result goes on: the node and field reads fail without a row. */
  if (db_create_child_node(obj, DB_NODE_ADMIN_PWD_POLICY) != DB_OK ||
      db_get_aaa_global_data_g_stAdminUserPwdPolicy_ucPwdMinLen(obj, minLen) != DB_OK ||
      db_get_aaa_global_data_g_stAdminUserPwdPolicy_pwdComplexityCheck(obj, complexCheck) != DB_OK ||
      db_get_aaa_global_data_g_stAdminUserPwdPolicy_nameSimilarCheck(obj, similarCheck) != DB_OK) {
    /* The outputs may be partly filled by now, so a caller must not use them after -1. */
    db_release_aaa_global_data_object(obj);
    return -1;
  }
  db_release_aaa_global_data_object(obj);
  return 0;
}
